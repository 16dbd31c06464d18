// Model files of the simulated IED through their reader: a bad one is refused with its reason.
#include "FuzzSupport.h"

#include "mmsstack/SimModel.h"

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static lumox::fuzz::InputFile file("model.json");
    try {
        auto model = SimModel::Load(file.Write(data, size));
        for (const auto& d : model->domains) (void)model->VariableNames(d.first);
    } catch (const SimModelError&) {
    }
    return 0;
}
