#pragma once
// Stand-ins for the layers this build does not contain. The stack around them is whole (queues,
// object tables, options, command registration), but it does not communicate: the link has no
// connection and the data layer discards the records the core puts in. Each says so once, when
// it is made.
#include <string>

#include "iec60870/CIecDataLayer.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/LayerFactory.h"

namespace iec60870 {

class CUnbuiltLinkLayer : public CIecLinkLayer {
public:
    CUnbuiltLinkLayer(std::string name, const SStackParams& params);
    std::size_t GetPortBufferCount() const override { return 0; }
    IecPortBufferIface* GetPortBuffer(std::size_t) override { return nullptr; }
    void CommunicationBad() override {}
    bool IsCommunicationOk() const override { return false; }
    const std::string& GetName() const { return name_; }

private:
    std::string name_;
};

class CUnbuiltDataLayer : public CIecDataLayer {
public:
    CUnbuiltDataLayer(std::string name, const SStackParams& params, const SLayerParts& parts);
    // Empties InputEvents; nothing happens.
    int32_t main() override;
    const std::string& GetName() const { return name_; }
    // What a built layer of this kind would have been given.
    const SStackParams& GetParams() const { return params_; }

private:
    std::string name_;
    SStackParams params_;
};

}  // namespace iec60870
