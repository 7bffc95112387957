/*
 * Decides whether a page may invoke a command by testing window label, origin and command against
 * one capability after another. The capabilities are indexed once at construction and only read
 * afterwards.
 */
#include "context/allow_list.hpp"

#include <unordered_set>

namespace tessaro::context {
namespace {

class CapabilityAllowList final : public CommandAllowList {
 public:
  explicit CapabilityAllowList(std::vector<Capability> capabilities) : capabilities_(std::move(capabilities)) {
    // Reads the member, because the parameter has already been moved from.
    for (const auto& capability : capabilities_)
      command_sets_.emplace_back(capability.commands.begin(), capability.commands.end());
  }

  // All three must match within one capability. If one grants "main" command A and another grants
  // "other" command B, "main" still may not call B. An empty list denies everything.
  bool allows(std::string_view window_label, std::string_view origin, std::string_view command) const override {
    for (size_t i = 0; i < capabilities_.size(); ++i) {
      const auto& capability = capabilities_[i];
      if (contains(capability.windows, window_label) && contains(capability.origins, origin) &&
          command_sets_[i].contains(std::string(command)))
        return true;
    }
    return false;
  }

 private:
  static bool contains(const std::vector<std::string>& values, std::string_view value) {
    for (const auto& v : values)
      if (v == value) return true;
    return false;
  }

  std::vector<Capability> capabilities_;
  // Entry i holds the commands of capabilities_[i]; the two vectors must stay the same length and
  // order.
  std::vector<std::unordered_set<std::string>> command_sets_;
};

}  // namespace

std::shared_ptr<const CommandAllowList> make_allow_list(std::vector<Capability> capabilities) {
  return std::make_shared<CapabilityAllowList>(std::move(capabilities));
}

}  // namespace tessaro::context
