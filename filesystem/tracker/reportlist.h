// The tracker's report list: a doubly linked list of record indexes in a pool of
// at most 0xFFFF nodes (16-bit node indexes; 0xFFFF ends a chain).
#pragma once

#include <cstdint>
#include <vector>

#include "tracker/trackedfile.h"

class CTrackerReportList {
 public:
  // The node holding the record, or TRACKER_INVALID_NODE when the pool is exhausted.
  uint16_t AddToHead(uint32_t record) { return Link(record, TRACKER_INVALID_NODE, m_head); }
  uint16_t AddToTail(uint32_t record) { return Link(record, m_tail, TRACKER_INVALID_NODE); }
  void Remove(uint16_t node);
  void RemoveAll();
  bool IsEmpty() const { return m_head == TRACKER_INVALID_NODE; }
  uint16_t Head() const { return m_head; }
  uint32_t Record(uint16_t node) const { return m_nodes[node].record; }

 private:
  struct Node {
    uint32_t record;
    uint16_t prev, next;
  };
  uint16_t Link(uint32_t record, uint16_t prev, uint16_t next);

  std::vector<Node> m_nodes;
  std::vector<uint16_t> m_free;
  uint16_t m_head = TRACKER_INVALID_NODE;
  uint16_t m_tail = TRACKER_INVALID_NODE;
  int m_overflowReports = 0;
};
