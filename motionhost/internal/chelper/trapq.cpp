/*
 * Turns trapezoid moves into segments, retires them as time passes and reports past motion.
 * trapq_append cuts a move into phases and hands them to trapq_add_move, which links them ahead of
 * the tail sentinel and leaves that tail stale until trapq_check_sentinels runs.
 * trapq_finalize_moves later shifts ended segments to the history or the spare list, and
 * trapq_extract_old reads pending and history alike. Changes to the pending chain bump the
 * generation counter.
 */
#include "motionhost/internal/chelper/trapq.h"

#include <cstdlib>
#include <cstring>

#include "motionhost/internal/chelper/errorlog.h"

namespace zelto::chelper {
namespace {

// A segment that cannot be allocated would leave a hole in the planned motion, and
// steps generated across it would be wrong; stopping is the only safe answer.
[[noreturn]] void out_of_memory() {
  errorf("trapq: out of memory");
  std::abort();
}

// Unlinks each node before freeing it, because the links live inside the segment itself.
void free_list(list_head* h) {
  while (!list_empty(h)) {
    list_node* n = h->root.next;
    list_del(n);
    std::free(move_from_node(n));
  }
}

// A zeroed segment, from the spare list when it has one.
move* new_move(trapq* tq) {
  if (list_empty(&tq->spare)) return move_alloc();
  list_node* n = tq->spare.root.next;
  list_del(n);
  tq->spare_count--;
  move* m = move_from_node(n);
  std::memset(m, 0, sizeof(*m));
  return m;
}

// The segment must already be unlinked, as its node is reused for the spare list. Once the list is
// full, the memory goes back to the heap.
void release_move(trapq* tq, move* m) {
  if (tq->spare_count >= kTrapqSpareMoves) {
    std::free(m);
    return;
  }
  list_add_head(&m->node, &tq->spare);
  tq->spare_count++;
}

}  // namespace

move* move_alloc() {
  auto* m = static_cast<move*>(std::calloc(1, sizeof(move)));
  if (m == nullptr) {
    out_of_memory();
  }
  return m;
}

trapq* trapq_alloc() {
  auto* tq = static_cast<trapq*>(std::calloc(1, sizeof(trapq)));
  if (tq == nullptr) {
    return nullptr;
  }
  list_init(&tq->moves);
  list_init(&tq->history);
  list_init(&tq->spare);
  auto* head = static_cast<move*>(std::calloc(1, sizeof(move)));
  auto* tail = static_cast<move*>(std::calloc(1, sizeof(move)));
  // One of the two may have succeeded; freeing a null pointer does nothing, so both can be passed
  // on.
  if (head == nullptr || tail == nullptr) {
    std::free(head);
    std::free(tail);
    std::free(tq);
    return nullptr;
  }
  // With a zero move_t the head ends at -1, so a first segment at 0.8 still finds a gap to fill.
  head->print_time = -1.0;
  tail->print_time = tail->move_t = kNeverTime;
  list_add_tail(&head->node, &tq->moves);
  list_add_tail(&tail->node, &tq->moves);
  return tq;
}

void trapq_free(trapq* tq) {
  if (tq == nullptr) {
    return;
  }
  free_list(&tq->moves);
  free_list(&tq->history);
  free_list(&tq->spare);
  std::free(tq);
}

void trapq_check_sentinels(trapq* tq) {
  move* tail = trapq_tail_sentinel(tq);
  // Zero is the stale mark left by trapq_add_move; with any other value the tail is current and
  // the generation stays as it is.
  if (tail->print_time != 0.0) {
    return;
  }
  tq->generation++;
  move* m = move_prev(tail);
  if (m == trapq_head_sentinel(tq)) {
    tail->print_time = kNeverTime;
    return;
  }
  // The tail takes over where the last segment ends: one starting at 6.5 for 1.0 s at speed 2 from
  // x 32.5 puts it at 7.5 and x 34.5.
  tail->print_time = m->print_time + m->move_t;
  tail->start_pos = move_get_coord(m, m->move_t);
}

// The queue takes ownership of m. Segments must come in time order, since each is linked right
// before the tail.
void trapq_add_move(trapq* tq, move* m) {
  tq->generation++;
  move* tail = trapq_tail_sentinel(tq);
  move* prev = move_prev(tail);
  if (prev->print_time + prev->move_t < m->print_time) {
    // Fill the gap with a null segment so the chain stays continuous in time.
    move* null_move = new_move(tq);
    null_move->start_pos = m->start_pos;
    // Limits the first filler to one second: a move at 10.0 gets a null segment from 9.0, while
    // one at 0.8 gets it from the head's end at -1.0, lasting 1.8 s.
    if (prev->print_time <= 0.0 && m->print_time > 1.0) {
      null_move->print_time = m->print_time - 1.0;
    } else {
      null_move->print_time = prev->print_time + prev->move_t;
    }
    null_move->move_t = m->print_time - null_move->print_time;
    list_add_before(&null_move->node, &tail->node);
  }
  list_add_before(&m->node, &tail->node);
  tail->print_time = 0.0;
}

void trapq_append(trapq* tq, double print_time, double accel_t, double cruise_t, double decel_t,
                  double start_pos_x, double start_pos_y, double start_pos_z, double axes_r_x,
                  double axes_r_y, double axes_r_z, double start_v, double cruise_v, double accel) {
  coord pos;
  pos.x = start_pos_x;
  pos.y = start_pos_y;
  pos.z = start_pos_z;
  coord r;
  r.x = axes_r_x;
  r.y = axes_r_y;
  r.z = axes_r_z;
  // A phase of zero length adds no segment. Each phase present advances print_time and pos, so
  // that the next one starts where it ended.
  if (accel_t != 0.0) {
    move* m = new_move(tq);
    m->print_time = print_time;
    m->move_t = accel_t;
    m->start_v = start_v;
    m->half_accel = 0.5 * accel;
    m->start_pos = pos;
    m->axes_r = r;
    trapq_add_move(tq, m);
    print_time += accel_t;
    // m is still valid here, because adding only links it. From rest, accel 10 for 1 s moves pos
    // by 0.5 * 10 * 1 = 5.
    pos = move_get_coord(m, accel_t);
  }
  if (cruise_t != 0.0) {
    move* m = new_move(tq);
    m->print_time = print_time;
    m->move_t = cruise_t;
    m->start_v = cruise_v;
    m->half_accel = 0.0;
    m->start_pos = pos;
    m->axes_r = r;
    trapq_add_move(tq, m);
    print_time += cruise_t;
    pos = move_get_coord(m, cruise_t);
  }
  if (decel_t != 0.0) {
    move* m = new_move(tq);
    m->print_time = print_time;
    m->move_t = decel_t;
    // Deceleration starts from cruise_v even without a cruise phase; from 10 with accel 10, one
    // second covers 10 - 5 = 5.
    m->start_v = cruise_v;
    m->half_accel = -0.5 * accel;
    m->start_pos = pos;
    m->axes_r = r;
    trapq_add_move(tq, m);
  }
}

// Retires whole segments, oldest first, and stops at the first that ends after print_time; a
// segment still running stays pending in full.
void trapq_finalize_moves(trapq* tq, double print_time, double clear_history_time) {
  tq->generation++;
  move* head = trapq_head_sentinel(tq);
  move* tail = trapq_tail_sentinel(tq);
  for (;;) {
    move* m = move_next(head);
    if (m == tail) {
      tail->print_time = kNeverTime;
      break;
    }
    if (m->print_time + m->move_t > print_time) {
      break;
    }
    list_del(&m->node);
    // Segments without speed and acceleration are mere fillers and skip the history.
    if (m->start_v != 0.0 || m->half_accel != 0.0) {
      list_add_head(&m->node, &tq->history);
    } else {
      release_move(tq, m);
    }
  }
  if (list_empty(&tq->history)) {
    return;
  }
  // The newest entry survives any clear_history_time, so the last motion stays known. Trimming
  // runs from the oldest end and stops at the first entry that ends later than the limit.
  move* latest = move_from_node(tq->history.root.next);
  for (;;) {
    move* m = move_from_node(tq->history.root.prev);
    if (m == latest || m->print_time + m->move_t > clear_history_time) {
      break;
    }
    list_del(&m->node);
    release_move(tq, m);
  }
}

void trapq_set_position(trapq* tq, double print_time, double pos_x, double pos_y, double pos_z) {
  tq->generation++;
  // Finalising up to kNeverTime empties the pending chain, so the loop below has just the history
  // to cut.
  trapq_finalize_moves(tq, kNeverTime, 0.0);
  while (!list_empty(&tq->history)) {
    move* m = move_from_node(tq->history.root.next);
    // Entries starting at or after print_time are dropped and one that spans it is shortened.
    // Cutting at 2.5 drops a segment from 4.0 and trims one from 2.0 lasting 2.0 s to 0.5 s.
    if (m->print_time < print_time) {
      if (m->print_time + m->move_t > print_time) {
        m->move_t = print_time - m->print_time;
      }
      break;
    }
    list_del(&m->node);
    release_move(tq, m);
  }
  // The marker has no length, speed or direction; it records the new position as the newest
  // history entry.
  move* marker = new_move(tq);
  marker->print_time = print_time;
  marker->start_pos.x = pos_x;
  marker->start_pos.y = pos_y;
  marker->start_pos.z = pos_z;
  list_add_head(&marker->node, &tq->history);
}

namespace {

void copy_pull_move(pull_move* p, const move* m) {
  p->print_time = m->print_time;
  p->move_t = m->move_t;
  p->start_v = m->start_v;
  // Segments store half the acceleration; callers get the full value.
  p->accel = 2.0 * m->half_accel;
  p->start_x = m->start_pos.x;
  p->start_y = m->start_pos.y;
  p->start_z = m->start_pos.z;
  p->x_r = m->axes_r.x;
  p->y_r = m->axes_r.y;
  p->z_r = m->axes_r.z;
}

}  // namespace

// Fills p newest first, pending segments before history, and returns the count, at most max. Both
// walks stop at the first segment that ended by start_time, since older ones ended earlier still.
int trapq_extract_old(trapq* tq, pull_move* p, int max, double start_time, double end_time) {
  int res = 0;
  for (list_node* n = tq->moves.root.prev; n != &tq->moves.root && res < max; n = n->prev) {
    move* m = move_from_node(n);
    if (start_time >= m->print_time + m->move_t) {
      break;
    }
    // Skips null segments, and with them the tail sentinel, which has no speed either.
    if (m->print_time >= end_time || (m->start_v == 0.0 && m->half_accel == 0.0)) {
      continue;
    }
    copy_pull_move(&p[res++], m);
  }
  for (list_node* n = tq->history.root.next; n != &tq->history.root && res < max; n = n->next) {
    move* m = move_from_node(n);
    if (start_time >= m->print_time + m->move_t) {
      break;
    }
    // No test for standstill here, so position markers are reported too.
    if (m->print_time >= end_time) {
      continue;
    }
    copy_pull_move(&p[res++], m);
  }
  return res;
}

}  // namespace zelto::chelper
