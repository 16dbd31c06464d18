/*
 * Models a setup in layers: typed points, one list that owns them, and per-protocol records that
 * pair a point with an address and conversion values. Points are created first and handed to
 * CSetupObjects, then linked by raw pointer, so that list has to outlive any use of the links that
 * reads the object. Master links are read-only once added, whereas slave links can be edited in
 * place. Apart from this, CSetupOperands keeps pairs of operand code and source, and owns the
 * sources.
 */
#pragma once
// The setup's data points (DI, AI, CI, DO, AO), the global object list, and each protocol's
// links to them as a master or as a slave.
#include "setup/SetupProtocol.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

// Common part of the five kinds. The id is fixed at construction and has no setter; copying an
// object copies its id too, without drawing a new one.
class CSetupObjectBase {
public:
    // The values travel as plain int through getType() and are printed as numbers by the stream
    // output, so renumbering them changes that output.
    enum Kind { DIGITAL_INPUT = 0, ANALOG_INPUT = 1, COUNTER_INPUT = 2, DIGITAL_OUTPUT = 3, ANALOG_OUTPUT = 4 };

    // Must be virtual, because CSetupObjects deletes its objects through base pointers.
    virtual ~CSetupObjectBase() = default;
    // Has to return the Kind that matches the concrete class: addObject() picks its static_cast by
    // this value.
    virtual int getType() const = 0;

    // Unique only within one kind, and not the same as the insertion index. If an AI is created
    // and added first and a DI second, both have id 0 but their insertion indexes are 0 and 1.
    unsigned getSetupObjectId() const { return setupObjectId; }
    // Returns the byte as it was passed in, not reduced to true or false.
    uint8_t IsInitWithoutFlags() const { return initWithoutFlags; }
    void SetDataType(unsigned type) { dataType = type; }
    unsigned GetDataType() const { return dataType; }

    // Sets every kind's id counter back to 0, so a second setup built in one run gets the
    // same ids as the first.
    static void ResetAllIdCounters();

    // Open to direct writes without a check, and 0 until someone sets it.
    unsigned channelNumber = 0;

    // "DIGITAL_INPUT", "ANALOG_INPUT", ... for a Kind; "" for anything else.
    static const char* KindName(int kind);

protected:
    // Protected, so that the id comes from a derived class, which draws it from its kind's
    // counter. In initWithoutFlags(initWithoutFlags) the outer name is the member and the inner
    // one the parameter.
    CSetupObjectBase(unsigned id, uint8_t initWithoutFlags) : setupObjectId(id), initWithoutFlags(initWithoutFlags) {}

private:
    unsigned setupObjectId;
    uint8_t initWithoutFlags;
    unsigned dataType = 0;
};

// Its settings are fixed at construction, except for the aux flag, which has a setter.
class CSetupObjectDigitalInput : public CSetupObjectBase {
public:
    CSetupObjectDigitalInput(bool isInvert, bool isForceFallback, bool isDouble, uint8_t alarmNumber, uint8_t spiAddress,
                             uint8_t initWithoutFlags, unsigned onEvent, unsigned offEvent);
    int getType() const override { return DIGITAL_INPUT; }
    bool isInvert() const { return invert_; }
    bool isForceFallback() const { return forceFallback_; }
    bool isDouble() const { return double_; }
    uint8_t getAlarmNumber() const { return alarmNumber_; }
    // The member is wider than the result, but it is filled from a uint8_t, so the cast loses
    // nothing.
    uint8_t getSpiAddress() const { return static_cast<uint8_t>(spiAddress_); }
    unsigned getOnEvent() const { return onEvent_; }
    unsigned getOffEvent() const { return offEvent_; }
    void SetAuxFlag(bool flag) { auxFlag_ = flag; }
    bool GetAuxFlag() const { return auxFlag_; }
    static void ResetIdCounter();

private:
    bool invert_, forceFallback_, double_;
    uint8_t alarmNumber_;
    unsigned spiAddress_;
    unsigned onEvent_, offEvent_;
    // Not a constructor argument; stays false until SetAuxFlag() is called.
    bool auxFlag_ = false;
};

// Holds the limits and deadbands without applying them to any value. They have no setters and are
// not checked against each other.
class CSetupObjectAnalogInput : public CSetupObjectBase {
public:
    CSetupObjectAnalogInput(uint8_t initWithoutFlags, int subType, float deadband, float scaleMin, float scaleMax,
                            float criticalMin, float criticalMax, float deadband2);
    int getType() const override { return ANALOG_INPUT; }
    float getDeadband() const { return deadband_; }
    float getDeadband2() const { return deadband2_; }
    float getScaleMin() const { return scaleMin_; }
    float getScaleMax() const { return scaleMax_; }
    float getCriticalMin() const { return criticalMin_; }
    float getCriticalMax() const { return criticalMax_; }
    int getSubType() const { return subType_; }
    static void ResetIdCounter();

private:
    // Members are initialized in this order whatever the constructor's list says; keep the two
    // alike when adding one.
    float deadband_, deadband2_, scaleMin_, scaleMax_, criticalMin_, criticalMax_;
    int subType_;
};

// Carries a raw range where the analog input has a scale range; the deadband is stored in the same
// way.
class CSetupObjectCounterInput : public CSetupObjectBase {
public:
    CSetupObjectCounterInput(uint8_t initWithoutFlags, float deadband, float rawMin, float rawMax);
    int getType() const override { return COUNTER_INPUT; }
    float getDeadband() const { return deadband_; }
    float getRawMin() const { return rawMin_; }
    float getRawMax() const { return rawMax_; }
    static void ResetIdCounter();

private:
    float deadband_, rawMin_, rawMax_;
};

// The inversion is fixed at construction, while the blocking input can be changed at any time.
class CSetupObjectDigitalOutput : public CSetupObjectBase {
public:
    explicit CSetupObjectDigitalOutput(bool isInvert);
    int getType() const override { return DIGITAL_OUTPUT; }
    bool isInvert() const { return invert_; }
    bool IsDoBlockingEnabled() const { return blocking_; }
    unsigned IndexOfBlockingDi() const { return blockingDi_; }
    // Sets both values together. SetDoBlocking(false, 3) still stores the 3, so readers must look
    // at IsDoBlockingEnabled() before they use the index. The index is not checked against the
    // number of digital inputs.
    void SetDoBlocking(bool enabled, unsigned indexOfBlockingDi) {
        blocking_ = enabled;
        blockingDi_ = indexOfBlockingDi;
    }
    static void ResetIdCounter();

private:
    bool invert_;
    bool blocking_ = false;
    // 0 is merely the starting value and does not by itself mean that no input is assigned.
    unsigned blockingDi_ = 0;
};

// Keeps the object's own subtype and scale; a master link to it carries separate values in
// subType, mScaleMin and mScaleMax.
class CSetupObjectAnalogOutput : public CSetupObjectBase {
public:
    CSetupObjectAnalogOutput(int subType, float scaleMin, float scaleMax);
    int getType() const override { return ANALOG_OUTPUT; }
    int getSubType() const { return subType_; }
    float getScaleMin() const { return scaleMin_; }
    float getScaleMax() const { return scaleMax_; }
    static void ResetIdCounter();

private:
    int subType_;
    float scaleMin_, scaleMax_;
};

// The global object list: owns every object; the kind lists only refer to them.
class CSetupObjects {
public:
    CSetupObjects() = default;
    virtual ~CSetupObjects();
    // Copying is forbidden because two lists with the same pointers would both delete the objects.
    CSetupObjects(const CSetupObjects&) = delete;
    CSetupObjects& operator=(const CSetupObjects&) = delete;

    // Takes ownership; returns the insertion index.
    unsigned addObject(CSetupObjectBase* object);
    CSetupObjectBase* getObjectByInsertionIndex(int index) const;
    // Also counts objects of an unknown kind, so it can exceed the sum of the counts per kind.
    unsigned getObjectCount() const { return static_cast<unsigned>(all_.size()); }

    unsigned getDigitalInputCount() const { return static_cast<unsigned>(di_.size()); }
    unsigned getAnalogInputCount() const { return static_cast<unsigned>(ai_.size()); }
    unsigned getCounterInputCount() const { return static_cast<unsigned>(ci_.size()); }
    unsigned getDigitalOutputCount() const { return static_cast<unsigned>(do_.size()); }
    unsigned getAnalogOutputCount() const { return static_cast<unsigned>(ao_.size()); }

    // The index counts within the kind, not over all objects; outside the range std::runtime_error
    // is thrown. The list keeps ownership of the returned object, so callers must not delete it.
    CSetupObjectDigitalInput* getDigitalInput(int index) const;
    CSetupObjectAnalogInput* getAnalogInput(int index) const;
    CSetupObjectCounterInput* getCounterInput(int index) const;
    CSetupObjectDigitalOutput* getDigitalOutput(int index) const;
    CSetupObjectAnalogOutput* getAnalogOutput(int index) const;

private:
    // These lists give typed access without a cast and do not own anything.
    std::deque<CSetupObjectDigitalInput*> di_;
    std::deque<CSetupObjectAnalogInput*> ai_;
    std::deque<CSetupObjectCounterInput*> ci_;
    std::deque<CSetupObjectDigitalOutput*> do_;
    std::deque<CSetupObjectAnalogOutput*> ao_;
    // The owning list, in order of insertion; the destructor deletes from here.
    std::deque<CSetupObjectBase*> all_;
};

// A master protocol's links: which objects it reads or commands, and under which address.
class CSetupMasterObjects : public CSetupProtocolConfBase {
public:
    // Nested in this class and distinct from the type of the same name in CSetupSlaveObjects. Code
    // that handles both can catch std::runtime_error.
    struct ObjectNotFound : std::runtime_error {
        ObjectNotFound() : std::runtime_error("Object not found") {}
    };
    // The add methods fill the link records by position, so reordering or inserting fields means
    // changing the matching push_back as well.
    struct SDigitalInputLink {
        // Not owned: destroying a link leaves the object alone.
        CSetupObjectBase* object;
        unsigned address;
        unsigned addressIndex;
        std::string mAddressString;
    };
    struct SAnalogInputLink {
        CSetupObjectBase* object;
        unsigned address;
        unsigned addressIndex;
        float rawMin;
        float rawMax;
        std::string mAddressString;
    };
    struct SCounterInputLink {
        CSetupObjectBase* object;
        unsigned address;
        unsigned addressIndex;
        std::string mAddressString;
    };
    struct SDigitalOutputLink {
        CSetupObjectBase* object;
        unsigned address;
        unsigned addressIndex;
        bool isDoubleCommand;
        bool isSelectCommandEnabled;
        std::string mAddressString;
    };
    // Holds a raw range as well as a scale range, and its own subType apart from the one in the
    // object.
    struct SAnalogOutputLink {
        CSetupObjectBase* object;
        unsigned address;
        unsigned addressIndex;
        float rawMin;
        float rawMax;
        float mScaleMin;
        float mScaleMax;
        int subType;
        bool isSelectCommandEnabled;
        std::string mAddressString;
    };

    // Tells the two link classes apart through the base class; CSetupSlaveObjects returns 2.
    int GetKind() const override { return 1; }

    // The add methods take any object and do not check its kind. It must fit the method, since the
    // stream output casts it to that kind.
    void addDigitalInput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, const std::string& mAddressString);
    void addAnalogInput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, float rawMin, float rawMax,
                        const std::string& mAddressString);
    void addCounterInput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, const std::string& mAddressString);
    void addDigitalOutput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, bool isDoubleCommand,
                          bool isSelectCommandEnabled, const std::string& mAddressString);
    void addAnalogOutput(CSetupObjectBase* object, unsigned address, unsigned addressIndex, float rawMin, float rawMax,
                         float mScaleMin, float mScaleMax, bool isSelectCommandEnabled, int subType,
                         const std::string& mAddressString);

    unsigned getDigitalInputCount() const { return static_cast<unsigned>(di_.size()); }
    unsigned getAnalogInputCount() const { return static_cast<unsigned>(ai_.size()); }
    unsigned getCounterInputCount() const { return static_cast<unsigned>(ci_.size()); }
    unsigned getDigitalOutputCount() const { return static_cast<unsigned>(do_.size()); }
    unsigned getAnalogOutputCount() const { return static_cast<unsigned>(ao_.size()); }

    // Copies of the record at an index; std::out_of_range past the end.
    SDigitalInputLink getDigitalInput(int index) const;
    SAnalogInputLink getAnalogInput(int index) const;
    SCounterInputLink getCounterInput(int index) const;
    SDigitalOutputLink getDigitalOutput(int index) const;
    SAnalogOutputLink getAnalogOutput(int index) const;

    // The lookups by id return the first match and throw ObjectNotFound rather than return null.
    // The pointer leads into the list and stays valid when further links are added.
    const SDigitalInputLink* getDigitalInputBySetupObjectId(unsigned id) const;
    const SAnalogInputLink* getAnalogInputBySetupObjectId(unsigned id) const;
    const SCounterInputLink* getCounterInputBySetupObjectId(unsigned id) const;
    const SDigitalOutputLink* getDigitalOutputBySetupObjectId(unsigned id) const;
    const SAnalogOutputLink* getAnalogOutputBySetupObjectId(unsigned id) const;
    // Compares only address and ignores addressIndex. With links at address 100, index 0 and
    // address 100, index 1, a search for 100 returns the one added first.
    const SAnalogOutputLink* getAnalogOutputByAddress(unsigned address) const;

    // A friend because it walks the private lists directly.
    friend std::ostream& operator<<(std::ostream& os, const CSetupMasterObjects& links);

private:
    // Deques keep existing elements in place when one is appended, which the pointers from the
    // lookups depend on.
    std::deque<SDigitalInputLink> di_;
    std::deque<SAnalogInputLink> ai_;
    std::deque<SCounterInputLink> ci_;
    std::deque<SDigitalOutputLink> do_;
    std::deque<SAnalogOutputLink> ao_;
};

// A slave protocol's links: which objects it offers to its control centre, under which address.
class CSetupSlaveObjects : public CSetupProtocolConfBase {
public:
    struct ObjectNotFound : std::runtime_error {
        ObjectNotFound() : std::runtime_error("Object not found") {}
    };
    struct SDigitalInputLink {
        CSetupObjectBase* object;
        unsigned address;
        int subType;
    };
    // The scale limits belong to this link, so the same object can be offered with another range
    // in another one.
    struct SAnalogInputLink {
        CSetupObjectBase* object;
        unsigned address;
        int subType;
        float scaleMin;
        float scaleMax;
    };
    struct SCounterInputLink {
        CSetupObjectBase* object;
        unsigned address;
    };
    struct SDigitalOutputLink {
        CSetupObjectBase* object;
        unsigned address;
        unsigned subType;
        // Has no parameter in addDigitalOutput(), which sets it to false.
        bool isDoubleCommand;
        bool isSelectCommandEnabled;
    };
    struct SAnalogOutputLink {
        CSetupObjectBase* object;
        unsigned address;
        float rawMin;
        float rawMax;
        // Has no parameter in addAnalogOutput(), which sets it to 0.
        int subType;
        bool isSelectCommandEnabled;
    };

    // The counterpart of the 1 that CSetupMasterObjects returns.
    int GetKind() const override { return 2; }

    void addDigitalInput(CSetupObjectBase* object, unsigned address, int subType);
    void addAnalogInput(CSetupObjectBase* object, unsigned address, int subType, float scaleMin, float scaleMax);
    void addCounterInput(CSetupObjectBase* object, unsigned address);
    void addDigitalOutput(CSetupObjectBase* object, unsigned address, unsigned subType, bool isSelectCommandEnabled);
    void addAnalogOutput(CSetupObjectBase* object, unsigned address, bool isSelectCommandEnabled, float rawMin, float rawMax);

    unsigned getDigitalInputCount() const { return static_cast<unsigned>(di_.size()); }
    unsigned getAnalogInputCount() const { return static_cast<unsigned>(ai_.size()); }
    unsigned getCounterInputCount() const { return static_cast<unsigned>(ci_.size()); }
    unsigned getDigitalOutputCount() const { return static_cast<unsigned>(do_.size()); }
    unsigned getAnalogOutputCount() const { return static_cast<unsigned>(ao_.size()); }

    // The record at an index (not a copy); std::out_of_range past the end.
    SDigitalInputLink* getDigitalInput(int index);
    SAnalogInputLink* getAnalogInput(int index);
    SCounterInputLink* getCounterInput(int index);
    SDigitalOutputLink* getDigitalOutput(int index);
    SAnalogOutputLink* getAnalogOutput(int index);

    // As in the master class, a miss throws and the first match wins, but the record can be
    // modified. Changing an address takes effect at once, since each lookup scans the list anew.
    SDigitalInputLink* getDigitalInputBySetupObjectId(unsigned id);
    SAnalogInputLink* getAnalogInputBySetupObjectId(unsigned id);
    SCounterInputLink* getCounterInputBySetupObjectId(unsigned id);
    SDigitalOutputLink* getDigitalOutputBySetupObjectId(unsigned id);
    SAnalogOutputLink* getAnalogOutputBySetupObjectId(unsigned id);
    // Looks for the address in the digital inputs only, so the same number may also be in use for
    // another kind.
    SDigitalInputLink* getDigitalInputByAddress(unsigned address);
    SDigitalOutputLink* getDigitalOutputByAddress(unsigned address);
    SAnalogOutputLink* getAnalogOutputByAddress(unsigned address);

    friend std::ostream& operator<<(std::ostream& os, const CSetupSlaveObjects& links);

private:
    std::deque<SDigitalInputLink> di_;
    std::deque<SAnalogInputLink> ai_;
    std::deque<SCounterInputLink> ci_;
    std::deque<SDigitalOutputLink> do_;
    std::deque<SAnalogOutputLink> ao_;
};

// Base for operand sources. The destructor is virtual because CSetupOperands deletes them through
// this type.
class CSetupOperandSourceBase {
public:
    explicit CSetupOperandSourceBase(int value) : value_(value) {}
    virtual ~CSetupOperandSourceBase() = default;
    int getValue() const { return value_; }

private:
    int value_;
};

// The operand list of a formula.
class CSetupOperands {
public:
    virtual ~CSetupOperands() = default;
    // Takes ownership of source; code is stored unchanged and not checked.
    void addOperand(int code, CSetupOperandSourceBase* source);
    unsigned getOperandCount() const { return static_cast<unsigned>(codes_.size()); }
    // std::out_of_range past the end.
    int getOperandCode(int index) const;
    // A const method, yet the source it returns can be modified. It must not be deleted by the
    // caller.
    CSetupOperandSourceBase* getOperandSource(int index) const;

private:
    // Runs parallel to sources_: entry i in both describes one operand, so they must always grow
    // together.
    std::deque<int> codes_;
    // Holding unique_ptr means that a CSetupOperands cannot be copied, and that its sources are
    // freed with it.
    std::deque<std::unique_ptr<CSetupOperandSourceBase>> sources_;
};
