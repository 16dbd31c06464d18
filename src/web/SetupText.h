#pragma once
// The process-wide copy of the whole setup as unformatted XML text, taken by the first web
// server configured and dropped when a web server goes, so that the next one takes it anew.
#include <functional>
#include <memory>
#include <string>

namespace Gateway::Web {

// Null while no copy is held.
std::shared_ptr<const std::string> GetSetupText();
// Stores make()'s text unless a copy is held already.
void TakeSetupTextOnce(const std::function<std::string()>& make);
void ClearSetupText();

}  // namespace Gateway::Web
