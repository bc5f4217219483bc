/* Direct access to the frame's headers. */
#ifndef MP_DATAPLANE_UTILS_PACKET_H
#define MP_DATAPLANE_UTILS_PACKET_H

#include "common.h"

/* Makes the first `need` bytes directly readable. A frame long enough whose headers sit outside
 * the linear part (paged or fragmented data) is pulled in rather than skipped, so it is still
 * counted, limited and blocked. Packet pointers taken before this call are invalid after it:
 * callers reload them from the context. */
static __always_inline bool ensure_linear(struct __sk_buff *skb, __u32 need)
{
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;

  if (data + need <= data_end)
    return true;
  if (skb->len < need)
    return false;
  if (bpf_skb_pull_data(skb, need) != 0)
    return false;
  data = (void *)(long)skb->data;
  data_end = (void *)(long)skb->data_end;
  return data + need <= data_end;
}

#endif
