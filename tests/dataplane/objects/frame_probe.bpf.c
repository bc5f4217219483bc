// Two classifiers that record the frames they see, keyed by the frame's length: one goes on a
// hook before the data plane's classifier, the other after it. A frame the probe after it saw
// got past the data plane; the probe before it sees how much of the frame was linear.
#include <linux/bpf.h>
#include <linux/pkt_cls.h>

struct seen {
  unsigned long long frames;
  unsigned int linear_bytes;  // of the last frame of this length
  unsigned int padding;
};

#define SEC(name) __attribute__((section(name), used))

struct {
  int (*type)[BPF_MAP_TYPE_HASH];
  int (*max_entries)[256];
  unsigned int *key;
  struct seen *value;
} PROBE_BEFORE SEC(".maps"), PROBE_AFTER SEC(".maps");

static long (*map_lookup)(void *map, const void *key) = (void *)BPF_FUNC_map_lookup_elem;
static long (*map_update)(void *map, const void *key, const void *value,
                          unsigned long long flags) = (void *)BPF_FUNC_map_update_elem;

static __attribute__((always_inline)) int record(void *map, struct __sk_buff *skb) {
  unsigned int length = skb->len;
  struct seen now = {.frames = 1,
                     .linear_bytes = (unsigned int)(skb->data_end - skb->data)};
  struct seen *known = (struct seen *)map_lookup(map, &length);
  if (known) {
    __sync_fetch_and_add(&known->frames, 1);
    known->linear_bytes = now.linear_bytes;
  } else {
    map_update(map, &length, &now, BPF_ANY);
  }
  return TC_ACT_UNSPEC;
}

SEC("tc") int probe_before(struct __sk_buff *skb) {
  return record(&PROBE_BEFORE, skb);
}

SEC("tc") int probe_after(struct __sk_buff *skb) {
  return record(&PROBE_AFTER, skb);
}

char _license[] SEC("license") = "GPL";
