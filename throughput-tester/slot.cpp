// UDP slots: one test stream on a shared datagram socket.
#include "dovex.h"

void dovex_slot_loss_update(dovex_slot *slot) {
  // A duplicate makes the received count pass the highest sequence: no
  // datagram is lost then, rather than 2^64 - 1 of them.
  slot->lost_total = slot->seq_recv_highest >= slot->recv_total ? slot->seq_recv_highest - slot->recv_total : 0;
  slot->lost_interval = static_cast<int32_t>(static_cast<uint32_t>(slot->lost_total - slot->lost_prev));
  slot->lost_prev = slot->lost_total;
}

