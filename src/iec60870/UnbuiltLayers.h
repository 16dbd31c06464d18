#pragma once
// The stand-in for the data layers this build does not contain. The stack around it is whole
// (link, queues, object tables, options, command registration), but it does not communicate: it
// drops what its link receives and discards the records the core puts in. It says so once, when
// it is made.
#include <string>

#include "iec60870/CIecDataLayer.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/LayerFactory.h"

namespace iec60870 {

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
