#include "action_table.h"

#include "frame/actions.h"
#include "frame/logon.h"
#include "monitor/actions.h"
#include "relay/actions.h"

namespace quorvel {
namespace {

// Dispatch order matters: the first row whose path matches runs.
constexpr frame::Action kActions[] = {
    {"RelaySecure", "/RelaySecure", relay::WebModule1RelaySecureAction},
    {"Check", "/info", frame::WebModule1CheckAction},
    {"AuthoriseMb", "/Authorise", frame::WebModule1AuthoriseMbAction},
    {"Search", "/Search", frame::WebModule1SearchAction},
    {"Status", "/Status", monitor::WebModule1StatusAction},
    {"Logon", "/DuzodorAraru", frame::WebModule1LogonAction},
    {"User", "/User", frame::WebModule1UserAction},
};

}  // namespace

std::span<const frame::Action> ActionTable() { return kActions; }

}  // namespace quorvel
