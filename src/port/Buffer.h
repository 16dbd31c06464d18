#pragma once
// Byte buffers: the interface through which every byte moves between a line and a protocol,
// and the frames that codecs build and parse.
#include <cstdint>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace Gateway::Port {

using BufferMutex = std::recursive_mutex;

// Text of the error raised by GetMutex of a buffer that has no lock.
extern const char* const kNoLockText;

class Buffer {
public:
    virtual ~Buffer() = default;

    // Removes every byte.
    virtual void Clear() = 0;
    // The clear, consume, push and pop that an OffsetBuffer passes to the buffer under it.
    virtual void ViewClear() = 0;
    virtual void ViewConsume(uint32_t count) = 0;
    // Removes count bytes from the front.
    virtual void Consume(uint32_t count) = 0;
    virtual bool ViewPush(uint8_t byte) = 0;
    // Appends one byte; false when it could not be stored without loss.
    virtual bool Push(uint8_t byte) = 0;
    // Appends every byte of another buffer.
    virtual void Append(const Buffer& other);
    virtual uint32_t ViewPop() = 0;
    // Removes and returns the front byte.
    virtual uint32_t Pop() = 0;
    virtual uint32_t Size() const = 0;
    virtual uint32_t Capacity() const = 0;
    virtual bool IsEmpty() const = 0;
    // The byte at a position counted from the front.
    virtual uint32_t at(uint32_t position) const = 0;
    virtual uint32_t at(uint32_t position) = 0;
    // The buffer's lock; only buffers that can be shared between threads have one.
    virtual BufferMutex& GetMutex();
    // "Size: <size>/<capacity>".
    virtual void Print(std::ostream& os) const;

    // Byte order helpers for codecs; count is the number of bytes (1..4, 1..8 for 64 bits).
    void PutUIntBE(uint32_t value, uint32_t count);
    uint32_t GetUIntBE(uint32_t position, uint32_t count) const;
    void PutUIntLE(uint32_t value, uint32_t count);
    uint32_t GetUIntLE(uint32_t position, uint32_t count) const;
    uint64_t GetUInt64BE(uint32_t position, uint32_t count) const;
    // Bytes b0 b1 b2 b3 read as b2 b3 b0 b1 (low word first, each word big-endian).
    uint32_t GetUInt32WordSwapped(uint32_t position) const;
    // Bytes b0 b1 b2 b3 read as b1 b0 b3 b2 (each word little-endian, high word first).
    uint32_t GetUInt32ByteSwapped(uint32_t position) const;
    // Pushes bits 8-15, 0-7, 24-31 and 16-23 of the value, in this order (the layout that
    // GetUInt32WordSwapped reads back).
    void PutUInt32ByteSwapped(uint32_t value);
};

std::ostream& operator<<(std::ostream& os, const Buffer& buffer);

// A fixed linear buffer of N bytes (frames of the codecs).
template <uint32_t N, typename T = unsigned char>
class BufferTemplate : public Buffer {
public:
    void Clear() override { length_ = 0; }
    void ViewClear() override {}
    void ViewConsume(uint32_t) override {}
    // Drops the first count bytes and keeps the rest at the front.
    void Consume(uint32_t count) override {
        if (count >= length_) {
            length_ = 0;
            return;
        }
        for (uint32_t i = count; i < length_; ++i) data_[i - count] = data_[i];
        length_ -= count;
    }
    bool ViewPush(uint8_t) override { return false; }
    // A full buffer stores nothing and reports false.
    bool Push(uint8_t byte) override {
        if (length_ >= N) return false;
        data_[length_++] = static_cast<T>(byte);
        return true;
    }
    uint32_t ViewPop() override { return 0xDEADBEEF; }
    uint32_t Pop() override { return 0; }
    uint32_t Size() const override { return length_; }
    uint32_t Capacity() const override { return N; }
    bool IsEmpty() const override { return length_ == 0; }
    uint32_t at(uint32_t position) const override { return static_cast<uint8_t>(data_[Check(position)]); }
    uint32_t at(uint32_t position) override { return static_cast<uint8_t>(data_[Check(position)]); }

    // Direct access to the storage for codecs that fill a frame in place.
    T* Data() { return data_; }
    const T* Data() const { return data_; }

private:
    static uint32_t Check(uint32_t position) {
        if (position >= N) throw std::out_of_range("buffer position out of range");
        return position;
    }
    T data_[N] = {};
    uint32_t length_ = 0;
};

// A ring of N bytes; a full ring overwrites its oldest byte and keeps the newest N.
template <uint32_t N, typename T = unsigned char>
class CircularBufferTemplate : public Buffer {
public:
    // The bytes are not cleared: only the ones written are ever read, and a port's rings then
    // cost memory only as far as traffic has filled them.
    CircularBufferTemplate() : data_(new T[N]) {}
    ~CircularBufferTemplate() override { delete[] data_; }
    CircularBufferTemplate(const CircularBufferTemplate&) = delete;
    CircularBufferTemplate& operator=(const CircularBufferTemplate&) = delete;

    void Clear() override { count_ = 0; }
    void ViewClear() override {}
    void ViewConsume(uint32_t) override {}
    void Consume(uint32_t count) override {
        start_ = static_cast<uint32_t>((static_cast<uint64_t>(start_) + count) % N);
        if (count < count_)
            count_ -= count;
        else
            Clear();
    }
    bool ViewPush(uint8_t) override { return false; }
    bool Push(uint8_t byte) override {
        data_[(start_ + count_) % N] = static_cast<T>(byte);
        if (count_ == N) {
            start_ = (start_ + 1) % N;
            return false;
        }
        ++count_;
        return true;
    }
    uint32_t ViewPop() override { return 0; }
    // An empty ring yields 0 and stays empty.
    uint32_t Pop() override {
        if (count_ == 0) return 0;
        uint32_t byte = static_cast<uint8_t>(data_[start_]);
        --count_;
        start_ = (start_ + 1) % N;
        return byte;
    }
    uint32_t Size() const override { return count_; }
    uint32_t Capacity() const override { return N; }
    bool IsEmpty() const override { return count_ == 0; }
    uint32_t at(uint32_t position) const override {
        return static_cast<uint8_t>(data_[(static_cast<uint64_t>(start_) + position) % N]);
    }
    uint32_t at(uint32_t position) override {
        return static_cast<uint8_t>(data_[(static_cast<uint64_t>(start_) + position) % N]);
    }

private:
    T* data_;
    uint32_t count_ = 0;
    uint32_t start_ = 0;
};

// Masks every byte on the way in with M (lines with fewer than 8 data bits); owns the inner buffer.
template <uint8_t M>
class MaskedBufferTemplate : public Buffer {
public:
    explicit MaskedBufferTemplate(Buffer* inner) : inner_(inner) {}
    ~MaskedBufferTemplate() override { delete inner_; }
    MaskedBufferTemplate(const MaskedBufferTemplate&) = delete;
    MaskedBufferTemplate& operator=(const MaskedBufferTemplate&) = delete;

    void Clear() override { inner_->Clear(); }
    void ViewClear() override { inner_->Clear(); }
    void ViewConsume(uint32_t count) override { inner_->Consume(count); }
    void Consume(uint32_t count) override { inner_->Consume(count); }
    bool ViewPush(uint8_t byte) override { return inner_->Push(byte); }
    bool Push(uint8_t byte) override { return inner_->Push(static_cast<uint8_t>(byte & M)); }
    uint32_t ViewPop() override { return inner_->Pop(); }
    uint32_t Pop() override { return inner_->Pop(); }
    uint32_t Size() const override { return inner_->Size(); }
    uint32_t Capacity() const override { return inner_->Capacity(); }
    bool IsEmpty() const override { return inner_->IsEmpty(); }
    uint32_t at(uint32_t position) const override { return static_cast<const Buffer*>(inner_)->at(position); }
    uint32_t at(uint32_t position) override { return inner_->at(position); }

private:
    Buffer* inner_;
};

// A read-only window of length bytes of another buffer starting at offset (not owned); the
// other buffer must outlive it. Through a window onto a window the offsets add up.
class OffsetBuffer : public Buffer {
public:
    OffsetBuffer(Buffer* inner, uint32_t offset, uint32_t length)
        : inner_(inner), offset_(offset), length_(length) {}

    void Clear() override { inner_->ViewClear(); }
    void ViewClear() override {}
    void ViewConsume(uint32_t) override {}
    void Consume(uint32_t count) override { inner_->ViewConsume(count); }
    bool ViewPush(uint8_t) override { return false; }
    bool Push(uint8_t byte) override { return inner_->ViewPush(byte); }
    uint32_t ViewPop() override { return inner_->ViewPop(); }
    uint32_t Pop() override { return inner_->ViewPop(); }
    uint32_t Size() const override { return length_; }
    uint32_t Capacity() const override { return inner_->Capacity(); }
    bool IsEmpty() const override { return length_ == 0; }
    uint32_t at(uint32_t position) const override {
        return static_cast<const Buffer*>(inner_)->at(position + offset_);
    }
    // Both forms read through the underlying buffer's const form.
    uint32_t at(uint32_t position) override { return static_cast<const Buffer*>(inner_)->at(position + offset_); }

private:
    Buffer* inner_;
    uint32_t offset_;
    uint32_t length_;
};

// A read-only concatenation of two buffers (not owned).
class ConcatBufferView : public Buffer {
public:
    ConcatBufferView(const Buffer* first, const Buffer* second) : first_(first), second_(second) {}

    void Clear() override { ReadOnly(); }
    void ViewClear() override { ReadOnly(); }
    void ViewConsume(uint32_t) override { ReadOnly(); }
    void Consume(uint32_t) override { ReadOnly(); }
    bool ViewPush(uint8_t) override { return false; }
    bool Push(uint8_t) override { return false; }
    void Append(const Buffer&) override { ReadOnly(); }
    uint32_t ViewPop() override { ReadOnly(); }
    uint32_t Pop() override { ReadOnly(); }
    uint32_t Size() const override { return first_->Size() + second_->Size(); }
    uint32_t Capacity() const override { return Size(); }
    bool IsEmpty() const override { return Size() == 0; }
    uint32_t at(uint32_t position) const override {
        uint32_t firstSize = first_->Size();
        return position < firstSize ? first_->at(position) : second_->at(position - firstSize);
    }
    uint32_t at(uint32_t position) override { return static_cast<const ConcatBufferView*>(this)->at(position); }
    BufferMutex& GetMutex() override { return mutex_; }

private:
    [[noreturn]] static void ReadOnly();
    const Buffer* first_;
    const Buffer* second_;
    BufferMutex mutex_;
};

// The receive ("in") and transmit ("out") buffers of a port.
class IoBuffer {
public:
    virtual ~IoBuffer() = default;
    virtual Buffer* GetIn() = 0;
    virtual const Buffer* GetIn() const = 0;
    virtual Buffer* GetOut() = 0;
    virtual const Buffer* GetOut() const = 0;

    bool HasInput() const { return !GetIn()->IsEmpty(); }
    uint32_t ReadByte() { return GetIn()->Pop(); }
    uint32_t InputSize() const { return GetIn()->Size(); }
    uint32_t PeekInput(uint32_t position) const { return GetIn()->at(position); }
    void ClearInput() { GetIn()->Clear(); }
    void ConsumeInput(uint32_t count) { GetIn()->Consume(count); }
    bool WriteByte(uint8_t byte) { return GetOut()->Push(byte); }
    void WriteBytes(const uint8_t* data, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i) WriteByte(data[i]);
    }
};

// A pair over two buffers owned by someone else (the port factory).
class IoBufferImpl : public IoBuffer {
public:
    IoBufferImpl(Buffer* in, Buffer* out) : in_(in), out_(out) {}
    Buffer* GetIn() override { return in_; }
    const Buffer* GetIn() const override { return in_; }
    Buffer* GetOut() override { return out_; }
    const Buffer* GetOut() const override { return out_; }

private:
    Buffer* in_;
    Buffer* out_;
};

// "in: <receive buffer> out: <transmit buffer>".
std::ostream& operator<<(std::ostream& os, const IoBuffer& buffers);

// The sub-second part of a count of microseconds as (milliseconds, microseconds).
std::pair<int64_t, int64_t> SplitMicroseconds(int64_t microseconds);

// The default receive and transmit ring of every port, and the ring of named buffers.
using PortRingBuffer = CircularBufferTemplate<65535>;
using NamedRingBuffer = CircularBufferTemplate<131071>;

}  // namespace Gateway::Port
