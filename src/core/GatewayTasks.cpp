// The core's periodic tasks, the channel start and the ordered shutdown.
#include "core/CGateway.h"

#include "core/RedundancyState.h"
#include "core/CoreSeams.h"
#include "formula/PythonAccess.h"
#include "formula/FormulaAccess.h"
#include "database/DataEventBufferInterface.h"
#include "database/Database.h"
#include "filter/AddToBuffer.h"
#include "port/Manager.h"
#include "port/Port.h"
#include "protocol/CProtocol.h"
#include "protocol/CProtocolIec.h"
#include "protocol/IecStack.h"
#include "setup/SetupProtocol.h"
#include "runtime/Metrics.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/Thread.h"
#include "runtime/NamedFlags.h"
#include "runtime/Watchdog.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <chrono>
#include <thread>

using Gateway::System::Settings;
using Gateway::System::NamedFlags;

const std::vector<std::string>& CGateway::MetricNames() {
    static const std::vector<std::string> names = {
        "expression_evaluations", "control_commands_total", "control_responses_success",
        "control_responses_failure", "control_responses_select", "control_responses_select_failure",
        "control_responses_confirmation", "control_responses_confirmation_failure", "control_responses_termination",
        "control_responses_termination_failure", "control_responses_virtual_confirmation",
        "control_responses_virtual_termination", "control_responses_reference", "control_responses_assert",
        "protocol_status_di_set_connected_total", "protocol_status_di_set_disconnected_total",
        "protocol_timeouts_total", "protocol_timeout_streak_limit_reached_total", "protocol_initialized_events_total",
        "output_ctrl_commands_received_total", "output_ctrl_commands_accepted_total", "output_ctrl_select_sent_total",
        "output_ctrl_execute_sent_total", "output_ctrl_response_positive_total", "output_ctrl_response_negative_total",
        "output_ctrl_commands_completed_total", "output_ctrl_retries_scheduled_total",
        "output_ctrl_retries_exhausted_total", "output_ctrl_timeouts_total",
        "output_ctrl_commands_ignored_invalid_total", "output_ctrl_commands_ignored_first_control_total",
        "output_ctrl_inflight_cancelled_total", "output_ctrl_response_unexpected_total",
        "output_ctrl_response_buffer_empty_total", "input_events_received_total", "input_events_received_di_total",
        "input_events_received_ai_total", "input_events_received_cn_total", "input_events_received_flag_gi_total",
        "input_events_received_flag_invalid_total", "input_events_received_flag_not_topical_total",
        "input_events_received_flag_time_invalid_total", "input_deadband_pass_total",
        "input_deadband_suppressed_total", "input_nan_normalized_total", "input_absolute_pass_total",
        "input_absolute_suppressed_total", "input_stable_delayed_total",
        "input_stable_overwritten_while_waiting_total", "input_stable_released_total",
        "input_fallback_generated_total", "input_fallback_passthrough_total", "input_gi_ignored_total",
        "normalize_overflow_high_total", "normalize_overflow_low_total", "input_events_changed_total",
        "input_events_nochange_total", "input_events_buffered_total", "input_events_drop_not_initialized_total",
        "input_events_drop_standing_by_total",
        "input_events_drop_first_calc_total", "input_events_buffer_push_error_total",
        "input_events_sent_to_protocol_total", "input_events_sent_to_protocol_di_total",
        "input_events_sent_to_protocol_ai_total", "input_events_sent_to_protocol_cn_total",
        "input_events_delivery_ack_set_total", "input_events_delivery_erase_total",
        "input_events_delivery_already_acked_total", "input_events_delivery_acked_erased_total",
        "input_events_delivery_error_total", "db_total_size_bytes", "db_buffers_entries",
        "db_opc_ua_history_entries", "modbus_master_app_exceptions_total", "modbus_server_app_exceptions_total",
        "modbus_master_objects_removed_from_polling_total", "python_calculate_calls_total",
        "iec61850_client_report_objects_configured_total", "iec61850_client_report_objects_unconfigured_total",
        "iec61850_client_report_unknown_dataset_total", "expression_manyif_nothing_to_do_total",
    };
    return names;
}

void CGateway::LogSecFormConfStart(const std::string& text) {
    const double seconds = static_cast<double>(std::clock() - configureStart_) / CLOCKS_PER_SEC;
    LOG4CXX_INFO(snapshotsDbLogger_, "'" << text << "' time from start: " << seconds << " sec");
}

void CGateway::ConfigureTasks() {
    LOG4CXX_INFO(setupLogger_, "Configure tasks");
    // The core's records are handled as they come, and a record nobody takes is reported when it
    // outlives its age: the task wakes for those, not on a clock.
    retranslationTask_ = tasks_->AddErrTask("Prcess retranslation", [this](const boost::system::error_code& ec) {
        if (!ec) RetranslationTask();
    });
    Gateway::ErrTaskIo* retranslation = retranslationTask_;
    retranslation_.SetArrivalCallback([retranslation] { retranslation->Trigger(); });
    retranslationTask_->Trigger();

    Settings& settings = Settings::Instance();
    if (settings.HasValue("protocol.iec.retranslation-max-age")) {
        retranslation_.SetMaxAge(boost::posix_time::seconds(
            static_cast<long>(settings.GetUInt("protocol.iec.retranslation-max-age"))));
    }
    const boost::posix_time::time_duration interval =
        boost::posix_time::duration_from_string(settings.GetString("watchdog.interval"));
    watchdogIntervalMs_ = static_cast<uint32_t>(interval.total_microseconds() / 1000);

    portIoWatchdog_ = watchdog_->Create(watchdogIntervalMs_, "Port I/O thread");
    portManager_->GetPortIoThread().SetWatchdog(portIoWatchdog_);
    socketManagerWatchdog_ = watchdog_->Create(watchdogIntervalMs_, "SocketManager thread");
    portManager_->GetSocketManager().SetWatchdog(socketManagerWatchdog_);
    portManager_->StartThreads();

    // Every protocol that becomes initialised starts the check at once (the check task of the
    // moment; a take-over starts one of its own).
    initializedNotifier_->Listen([this] { RequestInitializationCheck(); });
    if (!IsPriSecSecondary()) {
        // The check runs at once and then whenever a protocol becomes initialised; the periodic
        // run only catches what tells nobody (a channel's initialisation time-out, formulas that
        // deliver their first results). A primary that took the service over from its partner
        // looks often: the first complete poll ends the initialisation, and the events polled
        // after it are buffered.
        const boost::posix_time::time_duration check =
            boost::posix_time::milliseconds(TookOverFromPartner() ? kTakeOverCheckMs : 1000);
        initCheckTask_ = tasks_->AddTask(
            "Check gateway initialization",
            [this](Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) {
                CheckGatewayInitializationTask(task, ec);
            },
            boost::posix_time::time_duration(), check, true, false);
        SetInitializationCheckTarget(initCheckTask_);
        const uint32_t period = settings.GetUInt("metrics.interval.seconds");
        metricsTask_ = tasks_->AddTask(
            "Metrics emission",
            [this](Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) { EmitMetrics(task, ec); },
            boost::posix_time::seconds(1), boost::posix_time::seconds(period), true, true);
    } else {
        NamedFlags::Set(kGatewayInitializedKey, true);
        notInitializedFile_->Clear();
        initializedFile_->Set();
    }
    LogSecFormConfStart("Configure Gateway Tasks Done");
}

void CGateway::ConfigureChannels() {
    const bool secondary = IsPriSecSecondary();
    // The values a partner served until it handed over are no invalid ones.
    const bool handedOver = TookOverFromPartner();
    // The start placeholders stand for the values read until the unit is initialised, which go
    // into the buffers then: until then no reader takes one.
    if (!secondary && !handedOver) Gateway::Database::DataEventBufferInterface::PlaceholdersHeld().store(true);
    for (ChannelIface* channel : channels_) {
        try {
            if (!secondary) {
                if (!handedOver) channel->AddInvalidToBuffers();
                channel->Start();
            }
            channel->CoreConfigured();
            channel->RegisterTcpPorts();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(channel->GetLogger(), e.what());
        }
    }
    for (auto& entry : priSecRxPorts_) entry.second->Configure();
    for (auto& entry : priSecTxPorts_) entry.second->Configure();
    LogSecFormConfStart("Configure Gateway Channels Done");
}

bool CGateway::CheckInitialization() {
    bool all = true;
    for (ChannelIface* channel : channels_) {
        if (!channel->isChannelInitialized()) all = false;
    }
    if (!all) return false;
    if (!formulasStarted_) {
        if (formulaAccess_ != nullptr) {
            formulaAccess_->CollectObjectIds();
            formulaAccess_->FirstCalculation();
        }
        if (pythonAccess_ != nullptr) {
            pythonAccess_->CollectObjectIds();
            pythonAccess_->FirstCalculation();
        }
        formulasStarted_ = true;
    }
    if (formulaAccess_ != nullptr && !formulaAccess_->IsInitialized()) return false;
    for (ChannelIface* channel : channels_) channel->sendGatewayInitializationToProtocols();
    return true;
}

void CGateway::CheckGatewayInitializationTask(Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) {
    if (ec) return;
    // A protocol initialised from here on posts another run: this one may ask its channel first.
    initCheckPosted_.store(false);
    if (!NamedFlags::Get(kGatewayInitializedKey) && CheckInitialization()) {
        NamedFlags::Set(kGatewayInitializedKey, true);
        // What was read before is the objects' value all the same: every object whose value
        // was held back gets it as its event now, in place of its start placeholder.
        const std::size_t delivered = Gateway::Filter::AddToBuffer::DeliverAllHeldBack();
        if (delivered != 0) {
            LOG4CXX_INFO(logger_, delivered << " values read before the gateway was initialized buffered as events");
        }
        // A placeholder still waiting now stands for a value not read yet: it is the truth.
        Gateway::Database::DataEventBufferInterface::PlaceholdersHeld().store(false);
        notInitializedFile_->Clear();
        initializedFile_->Set();
        LogSecFormConfStart("Configure CGateway Initialized Done");
        if (snapshotTask_ == nullptr) {
            snapshotTask_ = tasks_->AddErrTask("snapshot task", [](const boost::system::error_code&) {});
        }
        snapshotTask_->StartIn(boost::posix_time::seconds(120));
    }
    // The periodic run stays where it is when a notice brought this one early.
    if (!NamedFlags::Get(kGatewayInitializedKey)) task->StartWithin(task->GetPeriod());
}

void CGateway::RequestInitializationCheck() {
    Gateway::PeriodicErrTask* task = initCheckTarget_.load();
    if (task == nullptr || NamedFlags::Get(kGatewayInitializedKey)) return;
    if (initCheckPosted_.exchange(true)) return;
    if (task->Trigger() != 0) initCheckPosted_.store(false);  // cancelled: nothing was posted
}

void CGateway::EmitMetrics(Gateway::PeriodicErrTask* task, const boost::system::error_code& ec) {
    if (ec) return;
    if (task->GetPeriod().total_microseconds() < 1000000) return;
    MetricsRegistry::Instance().EmitChanged(MetricNames());
}

void CGateway::StartGpsStatusTask() {
    gpsStatusTask_ = tasks_->AddAutoTask(
        "GPS status", [this]() { GpsStatusTask(); }, boost::posix_time::time_duration(), boost::posix_time::seconds(5),
        true, true);
}

void CGateway::GpsStatusTask() {
    if (gpsInvalidFile_->IsSet()) {
        SetTimeInvalid();
    } else {
        ClearTimeInvalid();
    }
}

// Shutdown in an order that lets running work finish before what it uses goes away. A
// protocol whose own thread does not end within the bound is logged and left: deleting it
// under its running thread would pull its members from under that thread.
uint32_t CGateway::ProtocolThreadWaitMs() {
    try {
        const auto& settings = Gateway::System::Settings::Instance();
        if (settings.Has("core.shutdown.protocol-wait-ms")) return settings.GetUInt("core.shutdown.protocol-wait-ms");
    } catch (const std::exception&) {
    }
    return kProtocolThreadWaitMs;
}

void CGateway::StopPolling() {
    // No protocol reaches the core through its notices from here on.
    initializedNotifier_->Clear();
    SetInitializationCheckTarget(nullptr);
    if (pollingStopped_) return;
    pollingStopped_ = true;
    boost::recursive_mutex::scoped_lock lock(coreMutex_);
    const bool log = CanLog();

    StopRedundancyLink();
    auto cancel = [&](Gateway::TaskIoBase* task, const char* text) {
        if (task == nullptr) return;
        if (text != nullptr && CanLog()) LOG4CXX_INFO(logger_, text);
        task->CancelAndWait();
    };
    if (tasks_) {
        cancel(priSecInitialWaitTask_, nullptr);
        cancel(priSecCheckTask_, nullptr);
        for (auto& entry : latestValuesTasks_) cancel(entry.second, nullptr);
        retranslation_.SetArrivalCallback({});
        cancel(retranslationTask_, "Signal process retraslation to cancel");
        cancel(initCheckTask_, "Signal check gateway initialization to cancel");
        cancel(gpsStatusTask_, "Signal GPS status task to cancel");
        cancel(giTimeoutTask_, "Signal GI timeout task to cancel");
        cancel(snapshotTask_, nullptr);
        if (CanLog()) LOG4CXX_INFO(logger_, "Signal all protocols to cancel tasks");
        for (CProtocol* protocol : protocols_) {
            if (protocol != nullptr) protocol->CancelTasks();
        }
        if (CanLog()) LOG4CXX_INFO(logger_, "Signal all channels to cancel tasks");
        for (ChannelIface* channel : channels_) channel->CancelTask();
        if (CanLog()) LOG4CXX_INFO(logger_, "Stop services and threads");
        tasks_->GetIoContext().stop();
        cancel(watchdogTask_, "Stop watchdog thread");
    } else if (log) {
        LOG4CXX_ERROR(logger_, "pTasks_ is null, cannot cancel tasks");
    }

    if (CanLog()) LOG4CXX_INFO(logger_, "Stop Port IO and Socket Management");
    if (portManager_) portManager_->StopThreads();

    // The protocols' own threads are asked to end now; cleanUp waits for them (all together at
    // most ProtocolThreadWaitMs) before it deletes them.
    for (CProtocol* protocol : protocols_) {
        auto* thread = dynamic_cast<libcpp::Thread*>(protocol);
        if (thread == nullptr) continue;
        if (CanLog()) {
            LOG4CXX_DEBUG(logger_, "Requesting protocol: " << protocol->GetProtocolIdString() << " thread to finish");
        }
        try {
            thread->RequestStop();
        } catch (...) {
            // a failing stop request does not stop the shutdown
        }
    }
}

void CGateway::cleanUp() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    StopPolling();
    boost::recursive_mutex::scoped_lock lock(coreMutex_);

    // Every protocol thread ends before anything is deleted: a thread that finishes its last
    // work (a report drained into another protocol's buffer) must not find its targets gone.
    const uint32_t waitMs = ProtocolThreadWaitMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (CProtocol* protocol : protocols_) {
        auto* thread = dynamic_cast<libcpp::Thread*>(protocol);
        if (thread == nullptr) continue;
        while (thread->IsRunning() && std::chrono::steady_clock::now() < deadline) {
            if (CanLog()) {
                LOG4CXX_INFO(logger_, "Waiting protocol: " << protocol->GetProtocolIdString() << " thread to finish");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    if (CanLog()) LOG4CXX_INFO(logger_, "Delete channels");
    while (!channels_.empty()) {
        ChannelIface* channel = channels_.back();
        channels_.pop_back();
        delete channel;
    }
    systemChannel_ = nullptr;

    if (CanLog()) LOG4CXX_INFO(logger_, "Delete protocols");
    while (!protocols_.empty()) {
        CProtocol* protocol = protocols_.back();
        protocols_.pop_back();
        if (protocol == nullptr) {
            if (CanLog()) LOG4CXX_ERROR(logger_, "protocols null pointer");
            continue;
        }
        auto* thread = dynamic_cast<libcpp::Thread*>(protocol);
        if (thread != nullptr) {
            if (thread->IsRunning()) {
                if (CanLog()) {
                    LOG4CXX_ERROR(logger_, "Protocol: " << protocol->GetProtocolIdString()
                                                        << " thread still runs after "
                                                        << waitMs
                                                        << " ms; the protocol is left undeleted");
                }
                abandoned_.push_back(protocol);
                continue;
            }
        }
        delete protocol;
    }
    iec61850Clients_.clear();
    modbusClients_.clear();
    iec60870Clients_.clear();
    webServerProtocol_ = nullptr;
}

// Every IEC 60870-5 controlling station interrogates its outstation at once (redundancy
// take-over).
void CGateway::TriggerGiOn60870Clients() {
    for (CProtocol* protocol : iec60870Clients_) {
        CSetupProtocol* setup = protocol->GetSetupProtocol();
        auto* iec = dynamic_cast<CProtocolIec*>(protocol);
        if (setup == nullptr || iec == nullptr || iec->GetStack() == nullptr) continue;
        const char* text = nullptr;
        switch (static_cast<int>(setup->GetType())) {
        case 9: text = "Triggering GI on IEC 104 MASTER: "; break;
        case 1: text = "Triggering GI on IEC 101 UB MASTER: "; break;
        case 3: text = "Triggering GI on IEC 103 MASTER: "; break;
        case 2: text = "Triggering GI on IEC 101 Balanced MASTER: "; break;
        default: continue;
        }
        LOG4CXX_INFO(logger_, text << protocol->GetComment());
        iec->GetStack()->RequestGI();
    }
}
