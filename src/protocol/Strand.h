#pragma once
// The serialising executor a channel runs its protocols on.
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

namespace Gateway {

class Strand : public boost::asio::io_context::strand {
public:
    using boost::asio::io_context::strand::strand;
};

}  // namespace Gateway
