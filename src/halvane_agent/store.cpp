// The store's face: its life (made, moved, closed) and `governing`, which decides from the plans read and reads no
// row itself. The operations live with their tables in the store's internals (store/core.h names each file).
#include "halvane_agent/store.h"

#include <utility>

#include "halvane/json/member.h"
#include "halvane/time/span.h"
#include "halvane_agent/store/core.h"

namespace halvane_agent::store {

Store::Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;  // a connection never closed is released with the last job that holds it

Store::Way::Way(std::shared_ptr<Core> core, std::chrono::steady_clock::time_point from)
    : core_(std::move(core)), from_(from) {
  if (core_) core_->lock.open_way(from_);
}
Store::Way::Way(Way&& other) noexcept : core_(std::move(other.core_)), from_(other.from_) {}
Store::Way& Store::Way::operator=(Way&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    from_ = other.from_;
  }
  return *this;
}
Store::Way::~Way() { release(); }

void Store::Way::release() noexcept {
  if (!core_) return;
  core_->lock.close_way(from_);
  core_.reset();
}

Store::Way Store::make_way(double in_s) const {
  const auto now = std::chrono::steady_clock::now();
  if (!(in_s > 0)) return Way(core_, now);
  return Way(core_, now + halvane::time::seconds_span(in_s));
}

Awaitable<void> Store::close() {
  if (!core_) co_return;
  co_await run(core_, [](Connection& connection) {
    connection.close();
    return 0;
  });
}

// ---- Records and governing -----------------------------------------------------------------------------

bool HeldPlan::holds_rule(const Uuid& rule_id) const {
  const Json* entries = halvane::json::find_member(plan, "entries");
  if (entries == nullptr || !entries->is_array()) return false;
  const std::string wanted = rule_id.text();
  for (const Json& item : *entries) {
    if (halvane::json::text_member(item, "rule_id") == wanted) return true;
  }
  return false;
}

const HeldPlan* governing(const std::vector<HeldPlan>& acknowledged, Instant fire_at,
                          const std::optional<Uuid>& rule_id) {
  std::size_t chosen = acknowledged.size();
  for (std::size_t position = acknowledged.size(); position-- > 0;) {
    const auto& handover = acknowledged[position].handover_at;
    if (handover && *handover <= fire_at) {
      chosen = position;
      break;
    }
  }
  if (chosen == acknowledged.size()) return nullptr;
  if (!rule_id) return &acknowledged[chosen];
  for (std::size_t position = chosen; position >= 1; --position) {
    const HeldPlan& plan = acknowledged[position];
    if (plan.confirmed || plan.holds_rule(*rule_id)) return &plan;
  }
  return &acknowledged.front();
}

}  // namespace halvane_agent::store
