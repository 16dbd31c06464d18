// Stand-in of the simulation history routes, still to come: it answers no, so the daemon closes
// the connection without an answer.
#include "web/HttpHandlers.h"

namespace Gateway::Web {

MHD_Result answer_simhist(const HttpRequest&) { return MHD_NO; }

}  // namespace Gateway::Web
