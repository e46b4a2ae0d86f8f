/*
 * Links record indexes through 16-bit node numbers into a vector, so links hold when the vector's
 * storage moves; Remove puts a node on a free stack, which Link uses up before it grows the
 * vector.
 */
#include "tracker/reportlist.h"

#include "rung0/dbg.h"

uint16_t CTrackerReportList::Link(uint32_t record, uint16_t prev, uint16_t next) {
  uint16_t node;
  if (!m_free.empty()) {
    node = m_free.back();
    m_free.pop_back();
  } else if (m_nodes.size() < TRACKER_INVALID_NODE) {
    node = static_cast<uint16_t>(m_nodes.size());
    m_nodes.push_back({});
  } else {
    if (m_overflowReports < 10) {
      ++m_overflowReports;
      Warning("CUtlLinkedList overflow! (exhausted index range)\n");
    }
    return TRACKER_INVALID_NODE;
  }
  m_nodes[node] = {record, prev, next};
  if (prev != TRACKER_INVALID_NODE) m_nodes[prev].next = node; else m_head = node;
  if (next != TRACKER_INVALID_NODE) m_nodes[next].prev = node; else m_tail = node;
  return node;
}

// The node must be linked now: removing it twice would put its index on the free stack twice, and
// two later records would share one node.
void CTrackerReportList::Remove(uint16_t node) {
  const Node n = m_nodes[node];
  if (n.prev != TRACKER_INVALID_NODE) m_nodes[n.prev].next = n.next; else m_head = n.next;
  if (n.next != TRACKER_INVALID_NODE) m_nodes[n.next].prev = n.prev; else m_tail = n.prev;
  m_free.push_back(node);
}

void CTrackerReportList::RemoveAll() {
  m_nodes.clear();
  m_free.clear();
  m_head = m_tail = TRACKER_INVALID_NODE;
}
