// Intrusive circular doubly linked lists, the shape every low-level record of the
// motion host uses (trapezoid segments, queue messages, compressor history, emitters).
// An empty list's root points at itself in both directions.
#pragma once

#include <cstddef>

namespace zelto::chelper {

struct list_node {
  list_node* next;
  list_node* prev;
};

struct list_head {
  list_node root;
};

inline void list_init(list_head* h) { h->root.next = h->root.prev = &h->root; }
inline bool list_empty(const list_head* h) { return h->root.next == &h->root; }
inline bool list_is_first(const list_node* n, const list_head* h) { return n->prev == &h->root; }
inline bool list_is_last(const list_node* n, const list_head* h) { return n->next == &h->root; }

inline void list_del(list_node* n) {
  list_node* prev = n->prev;
  list_node* next = n->next;
  next->prev = prev;
  prev->next = next;
}

inline void list_insert_between(list_node* n, list_node* prev, list_node* next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}
inline void list_add_after(list_node* n, list_node* prev) { list_insert_between(n, prev, prev->next); }
inline void list_add_before(list_node* n, list_node* next) { list_insert_between(n, next->prev, next); }
inline void list_add_head(list_node* n, list_head* h) { list_add_after(n, &h->root); }
inline void list_add_tail(list_node* n, list_head* h) { list_add_before(n, &h->root); }

// Moves every node of `src` to the end of `dst`, leaving `src` empty.
inline void list_join_tail(list_head* src, list_head* dst) {
  if (list_empty(src)) {
    return;
  }
  list_node* first = src->root.next;
  list_node* last = src->root.prev;
  list_node* at = dst->root.prev;
  at->next = first;
  first->prev = at;
  last->next = &dst->root;
  dst->root.prev = last;
  list_init(src);
}

// The record of type `type` that holds `node` as its member `member`. Records are
// standard-layout C-like structs, so the member offset is fixed.
#define ZC_LIST_ENTRY(node, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(node) - offsetof(type, member)))

}  // namespace zelto::chelper
