/* The data plane of the LAN interface: two tc classifiers sharing nine maps. Each program runs
 * the traffic module, then the DNS capture, each only when its switch is on. The only verdicts
 * are drop and no verdict; the programs never change a packet. */
#include "utils/common.h"
#include "utils/config_maps.h"
#include "modules/traffic/traffic.h"
#include "modules/dns/capture.h"

char LICENSE[] SEC("license") = "Dual MIT/GPL";

/* A drop ends the packet's run: it is neither counted nor offered to the DNS capture. */
static __always_inline bool process_module_result(enum module_result result)
{
  return result == MODULE_DROP;
}

static __always_inline int run_hook(struct __sk_buff *skb, bool is_ingress)
{
  if (is_module_enabled(WEMB_MODULE_TRAFFIC) &&
      process_module_result(handle_traffic(skb, is_ingress)))
    return TC_ACT_SHOT;
  if (is_module_enabled(WEMB_MODULE_DNS))
    try_handle_dns(skb, is_ingress ? WEMB_DIRECTION_INGRESS : WEMB_DIRECTION_EGRESS);
  return TC_ACT_UNSPEC;
}

/* Frames sent by LAN hosts to the router. */
SEC("tc")
int wemb_ingress(struct __sk_buff *skb)
{
  return run_hook(skb, true);
}

/* Frames the router sends to LAN hosts. */
SEC("tc")
int wemb_egress(struct __sk_buff *skb)
{
  return run_hook(skb, false);
}
