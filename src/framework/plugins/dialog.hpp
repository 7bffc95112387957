// dialog: native open/save file dialogs and message boxes, shown over the calling window, answered when
// the user closes them (the main loop keeps running meanwhile).
//   plugin:dialog|open    {multiple?, directory?, title?, defaultPath?, filters?} -> path | [path] | null
//   plugin:dialog|save    {title?, defaultPath?, filters?} -> path | null (asks before overwriting)
//   plugin:dialog|message {message, title?, kind?} -> null
#pragma once

#include "framework/plugin.hpp"

namespace tessaro::framework {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool invoke(const AppHandle& app, std::string_view command, InvokeRequest& request, Responder& responder) override;
};

}  // namespace tessaro::framework
