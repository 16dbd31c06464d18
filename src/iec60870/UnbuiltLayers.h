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
    // No connection: the adapter attaches no port and feeds no bytes.
    std::size_t GetPortBufferCount() const override { return 0; }
    CPortBuffer* GetPortBuffer(std::size_t) override { return nullptr; }
    ELinkLayerMessage main(int32_t, uint8_t*, uint32_t*, uint32_t, const uint8_t*, uint32_t, bool) override {
        return LINK_NOTHING;
    }
    void ReceivedDataProcessed(bool) override {}
    bool IsBusy() override { return true; }
    std::string GetTypeName() const override { return name_; }
    const std::string& GetName() const { return name_; }

private:
    std::string name_;
};

class CUnbuiltDataLayer : public CIecDataLayer {
public:
    CUnbuiltDataLayer(std::string name, const SStackParams& params, const SLayerParts& parts);
    // Empties InputEvents and the link's receive rings; nothing happens.
    int32_t main() override;
    const std::string& GetName() const { return name_; }
    // What a built layer of this kind would have been given.
    const SStackParams& GetParams() const { return params_; }

private:
    std::string name_;
    SStackParams params_;
};

}  // namespace iec60870
