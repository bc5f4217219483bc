// An object whose map the kernel refuses (a hash map of no entries) beside a program that
// would load: a failure of the object itself, not of a program.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>

#define SEC(name) __attribute__((section(name), used))

struct {
  int (*type)[BPF_MAP_TYPE_HASH];
  int (*max_entries)[0];
  unsigned int *key;
  unsigned int *value;
} EMPTY SEC(".maps");

static long (*map_lookup)(void *map, const void *key) = (void *)BPF_FUNC_map_lookup_elem;

SEC("tc") int uses_the_map(struct __sk_buff *skb) {
  unsigned int key = skb->len;
  return map_lookup(&EMPTY, &key) ? TC_ACT_UNSPEC : TC_ACT_UNSPEC;
}

char _license[] SEC("license") = "GPL";
