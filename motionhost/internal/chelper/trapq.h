// The trapezoid queue: the planned motion of one motion source on the print-time axis,
// a time-ordered chain of constant-acceleration segments bracketed by two sentinels so
// that the chain always covers all time.
#pragma once

#include <cstdint>

#include "motionhost/internal/chelper/list.h"

namespace zelto::chelper {

inline constexpr double kNeverTime = 1e16;

struct coord {
  union {
    struct {
      double x, y, z;
    };
    double axis[3];
  };
};

struct move {
  double print_time;
  double move_t;
  double start_v;
  double half_accel;
  coord start_pos;
  coord axes_r;
  list_node node;
};

struct trapq {
  list_head moves;    // pending segments, oldest first, between the two sentinels
  list_head history;  // finalised segments, newest first
  // Released segments kept for the next ones (at most kTrapqSpareMoves), so that a
  // queue in steady motion appends and expires segments without allocating. Touched
  // only where segments are appended and released (the reactor thread).
  list_head spare;
  int spare_count;
  // Changes with every change of the pending segments or the sentinels, so that a
  // position function may keep what it computed from them while this stays the same.
  uint64_t generation;
};

inline constexpr int kTrapqSpareMoves = 4096;

struct pull_move {
  double print_time, move_t;
  double start_v, accel;
  double start_x, start_y, start_z;
  double x_r, y_r, z_r;
};

inline move* move_from_node(list_node* n) { return ZC_LIST_ENTRY(n, move, node); }
inline move* move_next(move* m) { return move_from_node(m->node.next); }
inline move* move_prev(move* m) { return move_from_node(m->node.prev); }

// Distance travelled t seconds after the start of the segment.
inline double move_get_distance(const move* m, double move_time) {
  return (m->start_v + m->half_accel * move_time) * move_time;
}

// Position t seconds after the start of the segment.
inline coord move_get_coord(const move* m, double move_time) {
  const double d = move_get_distance(m, move_time);
  coord c;
  c.x = m->start_pos.x + m->axes_r.x * d;
  c.y = m->start_pos.y + m->axes_r.y * d;
  c.z = m->start_pos.z + m->axes_r.z * d;
  return c;
}

move* move_alloc();
trapq* trapq_alloc();
void trapq_free(trapq* tq);
void trapq_check_sentinels(trapq* tq);
void trapq_add_move(trapq* tq, move* m);
void trapq_append(trapq* tq, double print_time, double accel_t, double cruise_t, double decel_t,
                  double start_pos_x, double start_pos_y, double start_pos_z, double axes_r_x,
                  double axes_r_y, double axes_r_z, double start_v, double cruise_v, double accel);
void trapq_finalize_moves(trapq* tq, double print_time, double clear_history_time);
void trapq_set_position(trapq* tq, double print_time, double pos_x, double pos_y, double pos_z);
int trapq_extract_old(trapq* tq, pull_move* p, int max, double start_time, double end_time);

// The first pending segment after the head sentinel (the tail sentinel when none).
inline move* trapq_head_sentinel(trapq* tq) { return move_from_node(tq->moves.root.next); }
inline move* trapq_first(trapq* tq) { return move_next(trapq_head_sentinel(tq)); }
inline move* trapq_tail_sentinel(trapq* tq) { return move_from_node(tq->moves.root.prev); }

}  // namespace zelto::chelper
