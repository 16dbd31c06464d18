// Clock synchronisation of the controlled stations: the command the 104 station sends, the
// commands and spontaneous clock messages it receives, and the confirmation, which mirrors the
// command.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "iec60870/IecStationLayer.h"
#include "protocol/CProtocol.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"

namespace iec60870 {

void CIecStationLayer::sendData_TimesyncCommand() {
    const boost::posix_time::ptime corrected =
        protocol::UtcNow() + boost::posix_time::milliseconds(static_cast<long>(timeSyncCorrectionMs));
    STimeFields fields = SplitLocalTime(corrected, GetProtocol()->GetTimezone());
    LOG4CXX_DEBUG(GetLogger(), "Corrected timesync: " << libcpp::StreamText(corrected) << " UTC");
    fields.summerTime = false;
    SetTimesyncAsdu(sndData, header_, 6, fields);
}

int32_t CIecStationLayer::procData_timeSyncronisation() {
    const bool strict = role_.role == EIecRole::Iec104Controlled;
    const uint8_t cot = rcvData.GetCot();
    STimeFields fields;
    rcvData.GetObjectTimeTag(0, fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second,
                             fields.millisecond, fields.invalid);
    fields.summerTime = rcvData.GetObjectSummerTime(0) == 1;
    if (cot == 3) {
        if (role_.role == EIecRole::Ub101Controlled) return 1;
        rcvDateTime = fields;
        LOG4CXX_DEBUG(GetLogger(), "Recv spontaneous timesync: " << int(fields.year) << "-" << int(fields.month) << "-"
                                                                 << int(fields.day) << " " << int(fields.hour) << ":"
                                                                 << int(fields.minute) << ":" << int(fields.second)
                                                                 << "." << fields.millisecond);
        return 1;
    }
    if (cot != 6) {
        if (!strict) return 1;
        RefusePeerRequest("its cause of transmission is neither activation nor spontaneous", 71);
        return 0;
    }
    boost::posix_time::ptime utc;
    std::string error;
    if (!LocalFieldsToUtc(fields, GetProtocol()->GetTimezone(), utc, error)) {
        // A time that does not exist in the protocol's zone never reaches the clock, and the
        // control centre learns that it was not taken.
        RefusePeerRequest("its time is no time of the protocol's zone: " + error, 71);
        return 1;
    }
    receivedClockSync = true;
    clockSettingRefused_ = false;
    receivedCommandTime_ = fields;
    receivedClockSyncCommand_ = ReceivedCommand(0, false);
    protToCore::SEventTimesync record;
    record.time = utc;
    GetOutputEvents()->PushRecord(record);
    return 1;
}

void CIecStationLayer::sendData_TimesyncConfirmation() {
    // The confirmation carries the command's own object, its time as the centre sent it.
    const SCentreCommand command = receivedClockSyncCommand_;
    receivedClockSyncCommand_ = SCentreCommand{};
    // A clock the core could not set is confirmed negatively (cause 7 with the P/N bit).
    const uint8_t cot = clockSettingRefused_ ? 0x47 : 7;
    clockSettingRefused_ = false;
    if (MirrorCommand(command, cot)) return;
    STimeFields fields;
    if (role_.role == EIecRole::Iec104Controlled) {
        fields = receivedCommandTime_;
        fields.millisecond = -1;
        CompleteTimeFields(fields, rcvDateTime, GetProtocol()->GetTimezone());
    } else {
        fields = SplitLocalTime(protocol::UtcNow(), GetProtocol()->GetTimezone());
        fields.summerTime = false;
    }
    SetTimesyncAsdu(sndData, header_, cot, fields);
}

}  // namespace iec60870
