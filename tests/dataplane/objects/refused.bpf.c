// A classifier the verifier must refuse: it reads packet data without checking the bounds.
#include <linux/bpf.h>

__attribute__((section("tc"), used)) int refused(struct __sk_buff *skb) {
  const unsigned char *data = (const unsigned char *)(long)skb->data;
  return *(volatile const unsigned char *)data;
}

char _license[] __attribute__((section("license"), used)) = "GPL";
