// The monitoring actions of the web module (see frame::ActionHandler for
// the form). Each marks the request handled on every path and answers with a
// page; failures of the manager conversation become response pages with
// their codes.
#pragma once

#include "frame/web_module.h"

namespace monitor {

// "/Status": the state of the manager server's services; no logon. Tries
// the receive port, then the client port; unreachable: every service
// "Stopped". Template status.htm.
void WebModule1StatusAction(frame::TWebModule1& module, frame::Request& request,
                            frame::Response& response, bool& handled);

// "/Config": the manager user's view of the server configuration; the
// posted fields go to the server with "svrc", its answer becomes the
// settings file. Template ServerConfig.htm; changes go to _private/audit.log.
void WebModule1SvrConfigAction(frame::TWebModule1& module, frame::Request& request,
                               frame::Response& response, bool& handled);

// "/log": the event log for the manager user, as a table of conversations
// (log.htm) or, for "filters" GRAPH, as graph points (graphic.htm).
void WebModule1DatalogAction(frame::TWebModule1& module, frame::Request& request,
                             frame::Response& response, bool& handled);

// "/history": the logged-on user's sent messages of the last "HistoryDays"
// days by recipient, with delivery times. Template filestatus.htm.
void WebModule1DeliveryHistoryAction(frame::TWebModule1& module, frame::Request& request,
                                     frame::Response& response, bool& handled);

// "/Audit": the audit trail for the manager user, newest first, 200 entries
// a page, filtered by user, mailbox, action and date, with the chain check;
// "format=csv" answers the filtered entries as a CSV file. Template
// audit.htm.
void WebModule1AuditAction(frame::TWebModule1& module, frame::Request& request,
                           frame::Response& response, bool& handled);

}  // namespace monitor
