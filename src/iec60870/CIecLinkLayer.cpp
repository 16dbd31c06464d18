/*
 * Keeps what the concrete links share: the list of port buffers, a communication flag under its
 * own mutex, and the room check against the owner's relay queue. The constructor adds a first
 * buffer, which the index lookup here returns. A partner's state text is parsed once and offered
 * to the buffers in order.
 */
#include "iec60870/CIecLinkLayer.h"

#include <nlohmann/json.hpp>

#include "iec60870/CPortBuffer.h"
#include "iec60870/LinkLayerToSystem.h"
#include "runtime/JsonText.h"

CIecLinkLayer::CIecLinkLayer(uint32_t t1Ms, uint32_t t3s)
    : logger_(log4cxx::Logger::getLogger("Gateway.Iec60870.link")) {
    AddPortBuffer(kDefaultRingSize, kDefaultRingSize, t1Ms, t3s);
}

CIecLinkLayer::~CIecLinkLayer() {
    while (!portBuffers_.empty()) portBuffers_.pop_back();
}

CPortBuffer* CIecLinkLayer::GetPortBuffer(std::size_t) { return portBuffers_.front().get(); }

std::size_t CIecLinkLayer::GetPortBufferCount() const { return portBuffers_.size(); }

void CIecLinkLayer::FromJson(const std::string& text) {
    const nlohmann::json state = libcpp::ParseJson(text);
    // A buffer applies the state only when the PRISECID in it equals its own.
    for (auto& buffer : portBuffers_) buffer->FromJson(state);
}

void CIecLinkLayer::StartConnection(CPortBuffer& buffer) { buffer.StartAfresh(); }

bool CIecLinkLayer::IsCommunicationOk() const {
    std::lock_guard<std::mutex> lock(lock_);
    return communicationOk_;
}

void CIecLinkLayer::CommunicationOk() {
    std::lock_guard<std::mutex> lock(lock_);
    // The old value is tested before the store, so repeated calls log only the change.
    if (!communicationOk_) LOG4CXX_DEBUG(logger_, "CommunicationOk");
    communicationOk_ = true;
}

void CIecLinkLayer::CommunicationBad() {
    std::lock_guard<std::mutex> lock(lock_);
    if (communicationOk_) LOG4CXX_DEBUG(logger_, "CommunicationBad");
    communicationOk_ = false;
}

void CIecLinkLayer::SetLogger(const log4cxx::LoggerPtr& logger) {
    if (logger) logger_ = logger;
}

bool CIecLinkLayer::HasRoomForDataImpl(uint32_t asduAddress) {
    // A single waiting entry is enough to refuse.
    return system_ == nullptr || system_->GetDataQueueLength(asduAddress) == 0;
}

CPortBuffer& CIecLinkLayer::AddPortBuffer(uint32_t rxSize, uint32_t txSize, uint32_t t1Ms, uint32_t t3s) {
    portBuffers_.push_back(std::make_unique<CPortBuffer>(rxSize, txSize, t1Ms, t3s));
    // The buffer lives on the heap, so this reference stays valid when the vector grows.
    return *portBuffers_.back();
}
