#pragma once
// A protocol that can answer what its channel's port has just received on the receiving thread
// (the socket manager's), without waiting for its channel's cycle.

class ReceiveAnswerer {
public:
    virtual ~ReceiveAnswerer() = default;
    // Answers what it can of the received bytes without waiting for anything; true when nothing
    // is left for the cycle, false to run the cycle as for any received bytes. The channel asks
    // only while the protocol is its only one, on its only port, and is being served.
    virtual bool AnswerReceived() = 0;
};
