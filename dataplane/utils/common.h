/* Headers and small definitions every part of the kernel programs uses. */
#ifndef MP_DATAPLANE_UTILS_COMMON_H
#define MP_DATAPLANE_UTILS_COMMON_H

#include <stdbool.h>
#include <linux/types.h>
#include <linux/bpf.h>
#include <linux/errno.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/pkt_cls.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_endian.h>

#include "dataplane_records.h"

#define U64_MAX_VALUE 0xFFFFFFFFFFFFFFFFULL

/* What a module decides for one packet; only a drop becomes a verdict. */
enum module_result {
  MODULE_PASS = 0,
  MODULE_DROP = 1,
  MODULE_NOT_APPLICABLE = 2,
};

static __always_inline __u64 saturating_add(__u64 a, __u64 b)
{
  __u64 sum = a + b;
  return sum < a ? U64_MAX_VALUE : sum;
}

/* The 64-bit overflow builtin does not compile for this target: saturate by hand. The empty
 * asm keeps clang from folding the test back into a 128-bit multiply, which has no BPF form. */
static __always_inline __u64 saturating_mul(__u64 a, __u64 b)
{
  if (a == 0)
    return 0;
  __u64 largest = U64_MAX_VALUE / a;
  asm volatile("" : "+r"(largest));
  if (b > largest)
    return U64_MAX_VALUE;
  return a * b;
}

#endif
