/*
 * Releases what a request's record holds and takes the session id for it out of a digest header.
 */
#include "web/HttpRequest.h"

#include "web/HttpUpload.h"

namespace Gateway::Web {

ConnectionInfo::ConnectionInfo() = default;

// Defined here because deleting the upload needs the complete UploadFile, which the header only
// declares.
ConnectionInfo::~ConnectionInfo() {
    if (postProcessor != nullptr) MHD_destroy_post_processor(postProcessor);
}

std::string OpaqueOfAuthorization(std::string_view header) {
    header = header.substr(0, kMaxAuthorizationScan);
    const std::size_t word = header.find("opaque");
    if (word == std::string_view::npos) return {};
    // Six letters plus the equals sign and the quote: for opaque="AB12" start is 8 and end is 12.
    const std::size_t start = word + 8;
    if (start > header.size()) return {};
    const std::size_t end = header.find('"', start);
    if (end == std::string_view::npos) return {};
    return std::string(header.substr(start, std::min(end - start, kMaxOpaqueLength)));
}

void read_opaque(ConnectionInfo& record, std::string_view header) {
    if (record.opaque.empty()) record.opaque = OpaqueOfAuthorization(header);
}

}  // namespace Gateway::Web
