/*
 * Adapts a loaded eBPF object to the PolicyMaps interface that the kernel policy code writes
 * through. ObjectPolicyMaps is templated on the source type: SharedEbpf for the daemon, EbpfObject
 * for an object the caller owns. It opens a typed view by name on every call and fails with
 * "<name> map not found" when the object lacks that map. Calls that take a PolicyMap value go
 * through with_view, which picks the value type for that map and hands the open view to a generic
 * callback. Counter-entry claims are passed to the CounterClaims given at construction, when there
 * is one.
 */
#include "policy/ebpf_policy_maps.hpp"

#include <fmt/format.h>

#include "ebpf/counter_claims.hpp"
#include "ebpf/ebpf_object.hpp"
#include "ebpf/shared_ebpf.hpp"

namespace mp::policy {
namespace {

bool object_has_map(const SharedEbpf& source, std::string_view name) {
  return source.has_map(name);
}

bool object_has_map(const EbpfObject& source, std::string_view name) {
  return source.map_info(name).has_value();
}

// The maps of one loaded object, found by name at each use (a lookup in the object's table).
template <typename Source>
class ObjectPolicyMaps final : public PolicyMaps {
 public:
  // source is a reference into keep_alive when keep_alive is set (make_ebpf_policy_maps); with a
  // null keep_alive, the caller must keep the object alive longer than this one.
  ObjectPolicyMaps(const Source& source, std::shared_ptr<const Source> keep_alive,
                   std::shared_ptr<CounterClaims> claims)
      : source_(source), keep_alive_(std::move(keep_alive)), claims_(std::move(claims)) {}

  Result<std::optional<TrafficCounters>> traffic(const MacAddress& mac) override {
    auto view = open<TrafficCounters>(kTrafficMap);
    if (!view) return std::unexpected(view.error());
    // The return type carries an optional: a MAC with no counter entry comes back as an empty
    // value, not as an error.
    return view->lookup(mac);
  }

  Result<std::vector<MacAddress>> keys(PolicyMap map) override {
    return with_view(map, [](const auto& view) { return view.keys(); });
  }

  Result<void> put_rate_limit(const MacAddress& mac, const RateLimitEntry& entry) override {
    auto view = open<RateLimitEntry>(kRateLimitMap);
    if (!view) return std::unexpected(view.error());
    return view->update(mac, entry);
  }

  Result<void> put_quota(const MacAddress& mac, const QuotaThresholds& thresholds) override {
    auto view = open<QuotaThresholds>(kQuotaLimitMap);
    if (!view) return std::unexpected(view.error());
    return view->update(mac, thresholds);
  }

  Result<void> remove(PolicyMap map, const MacAddress& mac) override {
    // The view reports a key the kernel no longer holds as absent, not as a failure: the
    // device-removal endpoint deletes entries without the engine's lock.
    return with_view(map, [&mac](const auto& view) -> Result<void> {
      auto gone = view.remove(mac);
      if (!gone) return std::unexpected(gone.error());
      return {};
    });
  }

  Result<std::vector<std::pair<MacAddress, RateLimitEntry>>> rate_limits() override {
    auto view = open<RateLimitEntry>(kRateLimitMap);
    if (!view) return std::unexpected(view.error());
    return view->entries();
  }

  Result<std::vector<std::pair<MacAddress, QuotaThresholds>>> quota_thresholds() override {
    auto view = open<QuotaThresholds>(kQuotaLimitMap);
    if (!view) return std::unexpected(view.error());
    return view->entries();
  }

  std::unique_lock<std::mutex> claim_counter_entries(const std::set<MacAddress>& macs) override {
    // With no CounterClaims this returns an unowned lock that holds nothing, so a caller's scoped
    // hold looks the same either way.
    if (!claims_) return {};
    return claims_->claim(macs);
  }

 private:
  template <typename V>
  Result<MapView<MacAddress, V>> open(std::string_view name) const {
    if (!object_has_map(source_, name)) return fail(fmt::format("{} map not found", name));
    return source_.template map<MacAddress, V>(name);
  }

  // The return type is fixed from a rate-limit view, so every case's call must yield that same
  // type; work itself stays generic over the view's value type.
  template <typename F>
  auto with_view(PolicyMap map, F work) const
      -> decltype(work(std::declval<MapView<MacAddress, RateLimitEntry>>())) {
    const auto name = map_name(map);
    switch (map) {
      case PolicyMap::rate_limit:
        return call<RateLimitEntry>(name, work);
      case PolicyMap::quota_limit:
        return call<QuotaThresholds>(name, work);
      case PolicyMap::buckets:
        return call<TokenBucketState>(name, work);
      case PolicyMap::quota_block:
        return call<std::uint8_t>(name, work);
    }
    // Reached only for a value outside the four enumerators.
    return fail("unknown policy map");
  }

  template <typename V, typename F>
  auto call(std::string_view name, F& work) const
      -> decltype(work(std::declval<MapView<MacAddress, RateLimitEntry>>())) {
    auto view = open<V>(name);
    if (!view) return std::unexpected(view.error());
    return work(*view);
  }

  // A plain reference, kept valid either by keep_alive_ or by the caller, as the two factory
  // functions arrange.
  const Source& source_;
  std::shared_ptr<const Source> keep_alive_;
  std::shared_ptr<CounterClaims> claims_;
};

}  // namespace

std::string_view map_name(PolicyMap map) {
  switch (map) {
    case PolicyMap::rate_limit:
      return kRateLimitMap;
    case PolicyMap::quota_limit:
      return kQuotaLimitMap;
    case PolicyMap::buckets:
      return kBucketsMap;
    case PolicyMap::quota_block:
      return kQuotaBlockMap;
  }
  // Empty name for a value outside the four enumerators.
  return {};
}

std::unique_ptr<PolicyMaps> make_ebpf_policy_maps(std::shared_ptr<const SharedEbpf> ebpf,
                                                  std::shared_ptr<CounterClaims> claims) {
  // The reference is taken before ebpf is moved into the object; the move only changes the shared
  // pointer's owner, so the reference stays valid.
  const SharedEbpf& source = *ebpf;
  return std::make_unique<ObjectPolicyMaps<SharedEbpf>>(source, std::move(ebpf), std::move(claims));
}

std::unique_ptr<PolicyMaps> make_object_policy_maps(const EbpfObject& object) {
  return std::make_unique<ObjectPolicyMaps<EbpfObject>>(object, nullptr, nullptr);
}

}  // namespace mp::policy
