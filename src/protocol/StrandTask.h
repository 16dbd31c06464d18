#pragma once
// A task of the task runner whose runs go through a strand: each run that was not cancelled
// enters the handler on the strand while the guard lives, so that the owner's destructor
// (Cancel the task, then Kill the guard) leaves no run behind.
#include "protocol/Liveness.h"
#include "protocol/Strand.h"
#include "runtime/TaskIo.h"

#include <boost/asio/error.hpp>

#include <functional>
#include <memory>
#include <string>

namespace Gateway {

inline ErrTaskIo* AddStrandTask(Gw::TaskIo& tasks, const std::string& name, Strand& strand,
                                const std::shared_ptr<Liveness>& liveness,
                                std::function<void(const boost::system::error_code&)> handler) {
    Strand* onStrand = &strand;
    return tasks.AddErrTask(name, [liveness, onStrand, handler](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        Liveness::Entry entry(*liveness);
        if (!entry) return;
        onStrand->dispatch([liveness, handler, ec] {
            Liveness::Entry inner(*liveness);
            if (inner) handler(ec);
        });
    });
}

}  // namespace Gateway
