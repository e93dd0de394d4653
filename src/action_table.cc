/*
 * Binds each web path to a handler function of the frame, mailbox, monitor or relay subsystem in
 * one constant array, which ActionTable exposes as a read-only span. Each row gives the action's
 * name, its path and its handler. RelaySecure is the only row marked status_only, and DLData at
 * "/" is the only row marked as the default. The array is a constexpr object in static storage, so
 * its rows are fixed at compile time and stay valid for the whole run.
 */
#include "action_table.h"

#include "frame/actions.h"
#include "frame/factor_page.h"
#include "frame/logon.h"
#include "mailbox/actions.h"
#include "monitor/actions.h"
#include "relay/actions.h"

namespace quorvel {
namespace {

// Dispatch order matters: the first row whose path matches runs.
constexpr frame::Action kActions[] = {
    {"RelaySecure", "/RelaySecure", relay::WebModule1RelaySecureAction, /*is_default=*/false,
     /*status_only=*/true},
    {"Check", "/info", frame::WebModule1CheckAction},
    {"CreateMB", "/Create", mailbox::WebModule1CreateMBAction},
    {"AuthoriseMb", "/Authorise", frame::WebModule1AuthoriseMbAction},
    {"ListMb", "/List", mailbox::WebModule1ListMbAction},
    {"Cert", "/Cert", mailbox::WebModule1CertAction},
    {"DisplayMB", "/Display", mailbox::WebModule1DisplayMBAction},
    {"Search", "/Search", frame::WebModule1SearchAction},
    {"dlACI", "/ACI", mailbox::WebModule1dlACIAction},
    {"DeleteMB", "/Delete", mailbox::WebModule1DeleteMBAction},
    {"Datalog", "/log", monitor::WebModule1DatalogAction},
    {"SvrConfig", "/Config", monitor::WebModule1SvrConfigAction},
    {"Status", "/Status", monitor::WebModule1StatusAction},
    {"Logon", "/DuzodorAraru", frame::WebModule1LogonAction},
    {"Factor", "/Factor", frame::WebModule1FactorAction},
    {"DLData", "/", mailbox::WebModule1DLDataAction, /*is_default=*/true},
    {"ServerCert", "/ServerCert", mailbox::WebModule1QuorvelCertAction},
    {"UpdateMailbox", "/Update", mailbox::WebModule1UpdateMailboxAction},
    {"DeliveryHistory", "/history", monitor::WebModule1DeliveryHistoryAction},
    {"User", "/User", frame::WebModule1UserAction},
    {"LogOff", "/LogOff", frame::WebModule1LogOffAction},
    {"Audit", "/Audit", monitor::WebModule1AuditAction},
    {"Import", "/Import", mailbox::WebModule1ImportAction},
};

}  // namespace

// The span only views the static array and copies nothing, so every call returns the same rows in
// the same dispatch order.
std::span<const frame::Action> ActionTable() { return kActions; }

}  // namespace quorvel
