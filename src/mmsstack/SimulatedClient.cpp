/*
 * Plays the MMS client and the IED behind it in one object: requests are answered from a model in
 * memory instead of over a network. A request passes through Start, which takes the state's lock,
 * catches up with the journal and runs an answer that does the work and queues the callback; Pump
 * later runs what is queued. Shared changes are appended to the journal and reach the model when
 * CatchUp reads them back through Apply, so a client's own changes and those of others take the
 * same path. Association lists, selections and open files belong to this client and end with its
 * association in ReleaseAll.
 */
#include "mmsstack/SimulatedClient.h"

#include "mmsstack/ValueText.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace Gateway::MmsStack {

namespace fs = std::filesystem;

namespace {

// An injected access error is one of the DataAccessError codes; a line with another one is no
// access error (it never makes a read or write a success without its value).
constexpr int kFirstAccessError = int(DataAccessError::ObjectInvalidated);
constexpr int kLastAccessError = int(DataAccessError::ObjectValueInvalid);

// Given to TakeFault as its accepts test, so a line with a code out of range is not used up. It
// also lets ReadOne and WriteOne dereference FaultNumber without a check, because the text they
// get has already passed the same range.
bool IsAccessErrorCode(const std::string& text) {
    return SimState::FaultNumber(text, kFirstAccessError, kLastAccessError).has_value();
}

}  // namespace

// The result is the index into the table, so the order of the texts is the numbering: 0 gives
// "SUCCESS", 12 "Transaction timed out", while -1 or 18 give the text for unknown errors. A text
// added at the end needs the bound 17 raised with it.
const char* ClientResultText(int result) {
    static const char* const kTexts[] = {
        "SUCCESS", "Server not defined", "Server not connected", "Server connection terminated",
        "Flow controlled", "Max MMS services exceeded", "Empty read request", "Insufficent client resources",
        "Encoding failure", "Bad transaction record", "Not enough transaction records",
        "Transport connection closed", "Transaction timed out", "Connection state invalid for service",
        "Application error", "Bad service parameters", "Confirmed Service Error", "Service rejected"};
    return result >= 0 && result <= 17 ? kTexts[result] : "Unknown client error";
}

std::unique_ptr<MmsClientInterface> CreateSimulatedClient(const SimulatedIedOptions& options) {
    return std::make_unique<SimulatedClient>(options);
}

SimulatedClient::SimulatedClient(const SimulatedIedOptions& options)
    : model_(SimModel::Load(options.modelFile)), state_(options.stateDirectory), origin_(NewSimOrigin()) {
    // A copy, because "define" and "delete" lines of the journal change it while the model's own
    // list stays as loaded.
    dataSets_ = model_->dataSets;
    for (const auto& r : model_->rcbs) {
        RcbRun run;
        // Points into the model's list of blocks, so that list must not grow or move while this
        // client lives.
        run.rcb = &r;
        run.node = model_->Find(r.domain, r.item);
        runs_.push_back(run);
    }
    // True only for the client that created files/. Later clients leave the directory alone, so a
    // file deleted in the meantime does not come back.
    if (state_.FilesCreated()) {
        SimState::Lock lock(state_);
        for (const auto& f : model_->files) {
            // An absolute name would replace the directory when joined with it, and ".." could
            // climb out of it. The test looks for ".." anywhere, so a name like "a..b" is skipped
            // as well.
            if (f.name.find("..") != std::string::npos || f.name.empty() || f.name[0] == '/') continue;
            const fs::path path = fs::path(state_.FilesDirectory()) / f.name;
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(f.content.data()), std::streamsize(f.content.size()));
        }
    }
    // Replays the journal from its beginning, which brings the freshly loaded model to the state
    // the other clients already see.
    CatchUp();
    items_.clear();  // reports of the past belong to nobody
}

// Without the release the journal would go on naming this origin as owner of its report blocks
// after the client is gone.
SimulatedClient::~SimulatedClient() {
    if (associated_) ReleaseAll();
}

// ---- requests and the pump --------------------------------------------------------------------

void SimulatedClient::Queue(std::function<void()> run, Clock::time_point due) {
    // Start sets currentFail_ around the answer, so the item carries the failure callback of its
    // own request. An item queued at another time has none, and Abort drops it without a call.
    items_.push_back({due, std::move(run), currentFail_});
}

// The return value says only whether the request was taken; its outcome comes through the
// callbacks, run by Pump. With any other result than success no callback follows. The lock is held
// during the whole answer, so what it checks and what it appends cannot be separated by another
// client's change.
int SimulatedClient::Start(const char* service, std::function<void()> answer, std::function<void(int)> fail,
                           bool needsAssociation) {
    if (needsAssociation && !associated_) return ClientResult::kServerNotConnected;
    SimState::Lock lock(state_);
    state_.RecordRequest(origin_, service);
    CatchUp();
    currentFail_ = fail;
    // With an injected timeout the answer does not run at all, so the state stays untouched. With
    // a timeout of 3000 ms the failure becomes due 3000 ms from now, and Pump leaves it in the
    // queue until then.
    if (state_.TakeFault("timeout", service)) Queue([fail] { fail(ClientResult::kTimedOut); }, Clock::now() + timeout_);
    else answer();
    currentFail_ = nullptr;
    return ClientResult::kSuccess;
}

// Returns after the first round that ran something, with the number of items run, or 0 once
// maxWait has passed without any. A maxWait of 0 still makes one full round. Changes of other
// processes are found only by reading the journal, hence the short sleeps of at most 5 ms between
// rounds.
int SimulatedClient::Pump(std::chrono::milliseconds maxWait) {
    const auto deadline = Clock::now() + maxWait;
    for (;;) {
        CatchUp();
        FlushReports(false);
        int ran = 0;
        // Items queued while running wait for the next round, so hooks never nest.
        const auto now = Clock::now();
        std::vector<Item> due;
        // Due items keep the order in which they were queued, whatever their due times. Write
        // depends on this to have its answer run before the items that follow from it.
        for (auto it = items_.begin(); it != items_.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = items_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& item : due) {
            item.run();
            ++ran;
        }
        if (ran > 0) return ran;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
    }
}

// ---- shared state -----------------------------------------------------------------------------

void SimulatedClient::CatchUp() {
    // Lines this client appended come back here too. A method that appends must therefore catch up
    // before it, or the next step, relies on the change.
    const auto entries = state_.ReadNew();
    for (const auto& e : entries) Apply(e);
    if (!entries.empty()) FlushReports(true);
}

// The caller must hold the lock; the callers here run inside Start's answer or in ReleaseAll,
// which both take it.
void SimulatedClient::Journal(const std::string& kind, const ObjectName& name, const std::string& rest) {
    state_.Append(origin_, kind, name.Text(), rest);
}

// Text is used only if it encodes back to exactly the same bytes and has no line break, which
// would split the record. If, say, 85 02 00 05 came back as 85 01 05, the value would be journaled
// as "setber" with 85020005, so that each replay gets the bytes that were written.
void SimulatedClient::JournalValue(const ObjectName& name, const Bytes& data) {
    const std::string text = DecodeValueText(data);
    BerWriter back;
    if (text.find_first_of("\n\r") == std::string::npos && EncodeValueText(back, text) > 0 && back.ToBytes() == data) {
        Journal("set", name, text);
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // High half first: 0x8a becomes "8a". The digits must stay lower case, since Apply takes no
    // others.
    for (uint8_t b : data) hex += {kHex[b >> 4], kHex[b & 15]};
    Journal("setber", name, hex);
}

// Applies one journal line to this client's copy of the state. A line that does not parse, names
// nothing in the model or does not fit is passed over, so it cannot stop the replay. The result
// must depend only on the line and the lines before it, otherwise clients replaying the same
// journal would drift apart.
void SimulatedClient::Apply(const SimState::Entry& e) {
    ObjectName name;
    if (!ObjectName::Parse(e.name, name) || name.scope != ObjectName::Scope::Domain) return;
    if (e.kind == "set" || e.kind == "setber") {
        SimNode* node = model_->Find(name);
        if (node == nullptr) return;
        BerWriter w;
        if (e.kind == "setber") {
            auto nibble = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            };
            // Two digits make a byte: "8301ff" gives 83 01 ff. An odd length or a foreign
            // character drops the line before anything is assigned.
            if (e.rest.size() % 2) return;
            Bytes data;
            for (size_t i = 0; i < e.rest.size(); i += 2) {
                const int hi = nibble(e.rest[i]), lo = nibble(e.rest[i + 1]);
                if (hi < 0 || lo < 0) return;
                data.push_back(uint8_t(hi << 4 | lo));
            }
            w.PutBytes(data);
        } else if (EncodeValueText(w, e.rest) == 0) {
            return;
        }
        // Checked before Assign, so a value of the wrong shape never gets as far as the model.
        if (!DataFitsType(w.View(), SimModel::TypeOf(*node))) return;
        // The name may stand for a whole structure, so the values of all leaves below it are kept
        // and compared after the assignment. LeafChanged is called only where the bytes differ;
        // setting a value to what it already was triggers nothing.
        std::vector<SimNode*> leaves;
        SimModel::Leaves(*node, leaves);
        std::vector<Bytes> before;
        for (auto* l : leaves) before.push_back(l->value);
        std::vector<SimNode*> written;
        SimModel::Assign(*node, w.View(), written);
        for (size_t i = 0; i < leaves.size(); ++i)
            if (leaves[i]->value != before[i]) LeafChanged(name.domain, *leaves[i]);
    } else if (e.kind == "own") {
        // A free block has no entry in owners_, so finding one there means that somebody holds it.
        if (e.rest == "0" || e.rest.empty()) owners_.erase(name);
        else owners_[name] = e.rest;
    } else if (e.kind == "define") {
        // Replaces any earlier list of that name as a whole. The members are split at blanks,
        // which matches how DefineNamedVariableList joins them.
        SimDataSet ds;
        ds.name = name;
        ds.deletable = true;
        std::istringstream members(e.rest);
        std::string m;
        while (members >> m) {
            ObjectName member;
            if (ObjectName::Parse(m, member)) ds.members.push_back(member);
        }
        dataSets_[name] = ds;
    } else if (e.kind == "delete") {
        dataSets_.erase(name);
    }
}

// The iterator may come from either of two maps, so comparing it with the end of a fixed one would
// be undefined for the other. Callers ask ListExists first and dereference the iterator only when
// it says yes.
std::map<ObjectName, SimDataSet>::const_iterator SimulatedClient::FindDataSet(const ObjectName& name) const {
    return name.scope == ObjectName::Scope::Association ? associationLists_.find(name) : dataSets_.find(name);
}

bool SimulatedClient::ListExists(const ObjectName& name) const {
    return name.scope == ObjectName::Scope::Association ? associationLists_.count(name) > 0 : dataSets_.count(name) > 0;
}

// Gives null when the reference does not parse or names no list. The pointer leads into a map, so
// it survives changes to other entries but not the removal of its own.
const SimDataSet* SimulatedClient::DataSetOfText(const std::string& reference) const {
    ObjectName name;
    if (!ObjectName::Parse(reference, name) || !ListExists(name)) return nullptr;
    return &FindDataSet(name)->second;
}

// ---- association ------------------------------------------------------------------------------

int SimulatedClient::Associate(const AssociateParams& params, StatusCallback done) {
    if (associated_) return ClientResult::kBadConnectionState;
    // At least 1 ms, so a due time made from it lies after the moment it was computed.
    timeout_ = std::max(params.timeout, std::chrono::milliseconds(1));
    // The association counts as open only when the queued item runs. A request started before that
    // pump is still refused with kServerNotConnected.
    return Start(
        "associate",
        [this, done] {
            Queue([this, done] {
                associated_ = true;
                done(ClientResult::kSuccess);
            });
        },
        done, false);
}

void SimulatedClient::ReleaseAll() {
    SimState::Lock lock(state_);
    // Brings owners_ up to date under the lock, so only blocks that this origin still holds at
    // this moment are released.
    CatchUp();
    for (auto& run : runs_) {
        const ObjectName name = run.rcb->Name();
        auto owner = owners_.find(name);
        if (owner == owners_.end() || owner->second != origin_) continue;
        // The order of the lines is the order every replay sees: the block is disabled first and
        // given up last, so it never appears free while still enabled. Resv is reset for
        // unbuffered blocks only.
        Journal("set", ObjectName::Domain(name.domain, name.item + "$RptEna"), "F");
        if (!run.rcb->buffered) Journal("set", ObjectName::Domain(name.domain, name.item + "$Resv"), "F");
        Journal("own", name, "0");
        run.enabled = false;
        run.pending.clear();
        run.buffer.clear();
        run.overflow = false;
    }
    // Applies the lines just appended, so the model and owners_ show the release before the method
    // returns.
    CatchUp();
    associationLists_.clear();
    selected_.clear();
    files_.clear();
    associated_ = false;
}

// The release happens in the queued item, right before its callback; until the pump gets there the
// association still takes requests. An injected timeout on "conclude" leaves the association open.
int SimulatedClient::Conclude(StatusCallback done) {
    return Start(
        "conclude",
        [this, done] {
            Queue([this, done] {
                ReleaseAll();
                done(ClientResult::kSuccess);
            });
        },
        done);
}

// The queue is moved aside first, so that whatever the release itself queues can be told apart and
// cleared. Each saved item with a failure callback then gets the earliest possible due time, which
// makes even a timeout still far ahead fail in the next pump. An answer that queued two such items
// would see its request fail twice.
void SimulatedClient::Abort() {
    std::vector<Item> outstanding;
    outstanding.swap(items_);
    if (associated_) ReleaseAll();
    items_.clear();
    // Every answer still owed fails in the next pump; reports not yet handed over are dropped.
    for (auto& item : outstanding) {
        if (!item.fail) continue;
        auto fail = item.fail;
        items_.push_back({Clock::time_point::min(), [fail] { fail(ClientResult::kConnectionTerminated); }, nullptr});
    }
}

int SimulatedClient::Identify(std::function<void(int, const Identity&)> done) {
    return Start(
        "identify", [this, done] { Queue([this, done] { done(ClientResult::kSuccess, model_->identity); }); },
        [done](int r) { done(r, Identity{}); });
}

// ---- names ------------------------------------------------------------------------------------

int SimulatedClient::GetNameList(ObjectClass objectClass, NameScope scope, const std::string& domain,
                                 const std::string& continueAfter, std::function<void(int, const NameList&)> done) {
    auto fail = [done](int r) { done(r, NameList{}); };
    return Start(
        "getnamelist",
        [=] {
            std::vector<std::string> all;
            // The variables of a large IED are taken where the model keeps them, sorted.
            const std::vector<std::string>* sorted = &all;
            // Only an unknown domain is an error. A combination that no branch below handles, such
            // as named variables at VMD scope, leaves the list empty and succeeds. The domain is
            // checked before the branches that look into it.
            bool known = true;
            if (objectClass == ObjectClass::Domain && scope == NameScope::Vmd) {
                for (const auto& d : model_->domains) all.push_back(d.first);
            } else if (scope == NameScope::Domain && model_->domains.count(domain) == 0) {
                known = false;
            } else if (objectClass == ObjectClass::NamedVariable && scope == NameScope::Domain) {
                sorted = &model_->VariableNames(domain);
            } else if (objectClass == ObjectClass::NamedVariableList && scope == NameScope::Domain) {
                for (const auto& d : dataSets_)
                    if (d.first.domain == domain) all.push_back(d.first.item);
            } else if (objectClass == ObjectClass::NamedVariableList && scope == NameScope::Association) {
                for (const auto& d : associationLists_) all.push_back(d.first.item);
            }
            if (!known) {
                Queue([fail] { fail(ClientResult::kConfirmedServiceError); });
                return;
            }
            std::sort(all.begin(), all.end());
            NameList list;
            // Continues with the first name greater than continueAfter, so it works even if that
            // name has been deleted since, but needs ascending order. With names A, B, C, D and
            // two per response, the first call gives A and B with moreFollows true; the call after
            // B gives C and D with false.
            auto it = continueAfter.empty() ? sorted->begin()
                                            : std::upper_bound(sorted->begin(), sorted->end(), continueAfter);
            for (; it != sorted->end() && list.names.size() < model_->namesPerResponse; ++it) list.names.push_back(*it);
            list.moreFollows = it != sorted->end();
            Queue([done, list] { done(ClientResult::kSuccess, list); });
        },
        fail);
}

// ---- variables --------------------------------------------------------------------------------

AccessResult SimulatedClient::ReadOne(const ObjectName& name) {
    AccessResult r;
    std::string code;
    // Asked before the look-up, so a fault also works for a name the model does not have.
    if (state_.TakeFault("access-error", name.Text(), &code, IsAccessErrorCode)) {
        r.error = *SimState::FaultNumber(code, kFirstAccessError, kLastAccessError);
        return r;
    }
    SimNode* node = model_->Find(name);
    if (node == nullptr) {
        r.error = int(DataAccessError::ObjectNonExistent);
        return r;
    }
    // Reading $SBO is an action in MMS control: the read itself is the select, so it must not be
    // answered like a plain value.
    if (const SimControl* control = model_->ControlOf(name.domain, name.item);
        control && name.item == control->item + "$SBO")
        return ReadSelect(*control, name);
    r.data = SimModel::DataOf(*node);
    return r;
}

int SimulatedClient::Read(const std::vector<ObjectName>& variables,
                          std::function<void(int, const std::vector<AccessResult>&)> done) {
    if (variables.empty()) return ClientResult::kEmptyRead;
    return Start(
        "read",
        [=] {
            std::vector<AccessResult> results;
            // One result per variable, in the order asked. A variable that fails carries its own
            // error and the request as a whole still succeeds.
            for (const auto& v : variables) results.push_back(ReadOne(v));
            Queue([done, results] { done(ClientResult::kSuccess, results); });
        },
        [done](int r) { done(r, {}); });
}

// Returns -1 for success, otherwise a DataAccessError code. The type is checked before the
// branches, so report blocks and controls receive only data that fits their node.
int SimulatedClient::WriteOne(const ObjectName& name, const Bytes& data) {
    std::string code;
    if (state_.TakeFault("access-error", name.Text(), &code, IsAccessErrorCode))
        return *SimState::FaultNumber(code, kFirstAccessError, kLastAccessError);
    SimNode* node = model_->Find(name);
    if (node == nullptr) return int(DataAccessError::ObjectNonExistent);
    if (!DataFitsType(data, SimModel::TypeOf(*node))) return int(DataAccessError::TypeInconsistent);
    // A block can be written only by component, not as a whole. For the block LLN0$RP$rcbA, 12
    // characters long, the name LLN0$RP$rcbA$RptEna is cut at 13 and leaves "RptEna".
    if (const SimRcb* rcb = model_->RcbOf(name.domain, name.item)) {
        if (name.item == rcb->item) return int(DataAccessError::ObjectAccessUnsupported);
        return WriteRcb(*RunOf(rcb), name.item.substr(rcb->item.size() + 1), name, data);
    }
    if (const SimControl* control = model_->ControlOf(name.domain, name.item))
        return WriteControl(*control, name, data);
    // Takes the two characters after the first '$': GGIO1$ST$Ind1 gives "ST". Status and measured
    // values come from the process, so writing them is denied, as is a name without any '$'.
    const size_t dollar = name.item.find('$');
    const std::string fc = dollar == std::string::npos ? std::string() : name.item.substr(dollar + 1, 2);
    if (fc == "ST" || fc == "MX" || fc.empty()) return int(DataAccessError::ObjectAccessDenied);
    // The value goes to the journal and not into the model; the CatchUp that Write makes after
    // each variable applies it.
    JournalValue(name, data);
    state_.Record(origin_, "write", name.Text(), DecodeValueText(data));
    return -1;
}

int SimulatedClient::Write(const std::vector<ObjectName>& variables, const std::vector<DataEncoder>& data,
                           std::function<void(int, const std::vector<int>&)> done) {
    if (variables.empty() || variables.size() != data.size()) return ClientResult::kBadParameters;
    // Asked here as well as in Start, so that a missing association is reported before any encoder
    // runs. The encoders run before the request starts, and one that fails leaves nothing
    // journaled, even for the variables before it.
    if (!associated_) return ClientResult::kServerNotConnected;
    std::vector<Bytes> encoded;
    for (const auto& encode : data) {
        BerWriter w;
        if (!encode || encode(w) == 0) return ClientResult::kEncodingFailure;
        encoded.push_back(w.ToBytes());
    }
    return Start(
        "write",
        [=] {
            // An operate the IED does not answer: the write as a whole times out, nothing is done.
            if (OperateUnanswered(variables)) {
                Queue([done] { done(ClientResult::kTimedOut, {}); }, Clock::now() + timeout_);
                return;
            }
            std::vector<int> results;
            // Variables are written in order and each is applied before the next, so a later one
            // meets the effect of an earlier one. A refused variable does not stop the rest.
            for (size_t i = 0; i < variables.size(); ++i) {
                results.push_back(WriteOne(variables[i], encoded[i]));
                CatchUp();  // this write's own changes, with the reports they cause
            }
            Queue([done, results] { done(ClientResult::kSuccess, results); });
            // What follows from the write is placed behind its answer, so the caller learns the
            // result first. The items are moved as they are, with their own due time and failure
            // callback, and not through Queue.
            for (auto& item : afterAnswer_) items_.push_back(std::move(item));
            afterAnswer_.clear();
        },
        [done](int r) { done(r, {}); });
}

int SimulatedClient::GetVariableAccessAttributes(const ObjectName& variable,
                                                 std::function<void(int, const VariableAttributes&)> done) {
    auto fail = [done](int r) { done(r, VariableAttributes{}); };
    return Start(
        "getvariableaccessattributes",
        [=] {
            SimNode* node = model_->Find(variable);
            // An unknown name fails the whole service here, unlike in Read, where it is the error
            // of one variable.
            if (node == nullptr) {
                Queue([fail] { fail(ClientResult::kConfirmedServiceError); });
                return;
            }
            BerWriter w;
            EncodeTypeSpec(w, SimModel::TypeOf(*node));
            VariableAttributes a;
            a.typeSpecification = w.ToBytes();
            Queue([done, a] { done(ClientResult::kSuccess, a); });
        },
        fail);
}

// ---- named variable lists ---------------------------------------------------------------------

int SimulatedClient::DefineNamedVariableList(const ObjectName& list, const std::vector<ObjectName>& members,
                                             StatusCallback done) {
    return Start(
        "definelist",
        [=] {
            // An existing list is refused here because replaying "define" would overwrite it. As
            // the lock is held from this check to the append, two clients cannot both define the
            // same domain list.
            bool ok = list.scope != ObjectName::Scope::Vmd && !ListExists(list) && !members.empty();
            if (list.scope == ObjectName::Scope::Domain) ok = ok && model_->domains.count(list.domain) > 0;
            std::string text;
            for (const auto& m : members) {
                ok = ok && model_->Find(m) != nullptr;
                text += (text.empty() ? "" : " ") + m.Text();
            }
            if (ok && list.scope == ObjectName::Scope::Domain) {
                Journal("define", list, text);
                CatchUp();
            } else if (ok) {
                // Stays out of the journal, so other clients never see it.
                associationLists_[list] = SimDataSet{list, members, true};
            }
            Queue([done, ok] { done(ok ? ClientResult::kSuccess : ClientResult::kConfirmedServiceError); });
        },
        done);
}

int SimulatedClient::DeleteNamedVariableList(const ObjectName& list,
                                             std::function<void(int, uint32_t, uint32_t)> done) {
    return Start(
        "deletelist",
        [=] {
            // The call succeeds in every case and the counts tell the outcome: 0 and 0 for an
            // unknown list, 1 and 0 for one that is in use or not deletable, 1 and 1 when it was
            // deleted.
            uint32_t matched = 0, deleted = 0;
            auto it = FindDataSet(list);
            if (ListExists(list)) {
                matched = 1;
                bool inUse = false;
                // The DatSet text is resolved to its entry and compared by address, which also
                // covers association lists, as they live in a map of their own.
                for (const auto& run : runs_)
                    if (run.enabled && DataSetOfText(SimString(run.node->Child("DatSet"))) == &it->second) inUse = true;
                if (it->second.deletable && !inUse) {
                    deleted = 1;
                    if (list.scope == ObjectName::Scope::Association) {
                        associationLists_.erase(list);
                    } else {
                        Journal("delete", list, "");
                        CatchUp();
                    }
                }
            }
            Queue([done, matched, deleted] { done(ClientResult::kSuccess, matched, deleted); });
        },
        [done](int r) { done(r, 0, 0); });
}

int SimulatedClient::GetNamedVariableListAttributes(const ObjectName& list,
                                                    std::function<void(int, const ListAttributes&)> done) {
    auto fail = [done](int r) { done(r, ListAttributes{}); };
    return Start(
        "getlistattributes",
        [=] {
            auto it = FindDataSet(list);
            if (!ListExists(list)) {
                Queue([fail] { fail(ClientResult::kConfirmedServiceError); });
                return;
            }
            ListAttributes a{it->second.deletable, it->second.members};
            Queue([done, a] { done(ClientResult::kSuccess, a); });
        },
        fail);
}

// ---- files ------------------------------------------------------------------------------------

namespace {

// A file name of the IED as a path below its file directory; false for names that would leave it.
bool FilePath(const std::string& root, const std::string& name, fs::path& out) {
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
    // Drops a leading slash, so "/COMTRADE/a.cfg" and "COMTRADE/a.cfg" are the same file, and "/"
    // alone means the root. Whole components are compared with "..": "a..b" passes, while "a/../b"
    // is refused although it would stay inside.
    const fs::path relative = fs::path(name).relative_path();
    for (const auto& part : relative)
        if (part == "..") return false;
    if (!name.empty() && name[0] == '/' && relative.empty()) {
        out = root;
        return true;
    }
    out = fs::path(root) / relative;
    return true;
}

// The time is written in UTC as 14 digits and a Z, so the start of 1970 reads 19700101000000Z. If
// stat fails, lastModified stays empty and the time is not marked as decoded.
FileEntry EntryOf(const fs::path& path, const std::string& name) {
    FileEntry e;
    e.name = name;
    std::error_code ec;
    e.size = fs::file_size(path, ec);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::tm tm{};
        gmtime_r(&st.st_mtime, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
        e.lastModified = text;
        e.time = FileEntry::Time::Decoded;
    }
    return e;
}

}  // namespace

int SimulatedClient::GetFileDirectory(const std::string& path, const std::string& continueAfter,
                                      std::function<void(int, const FileDirectory&)> done) {
    auto fail = [done](int r) { done(r, FileDirectory{}); };
    return Start(
        "filedirectory",
        [=] {
            const fs::path root = state_.FilesDirectory();
            fs::path where;
            std::vector<FileEntry> all;
            std::error_code ec;
            if (FilePath(root, path, where) && fs::is_regular_file(where, ec)) {
                all.push_back(EntryOf(where, path));
            } else if (FilePath(root, path, where) && fs::is_directory(where, ec)) {
                // Lists files at every depth but no directories. Names are relative to the root
                // and not to the directory asked for, so they can be passed to FileOpen unchanged.
                for (auto it = fs::recursive_directory_iterator(where, ec); !ec && it != fs::recursive_directory_iterator();
                     it.increment(ec)) {
                    if (!it->is_regular_file(ec)) continue;
                    all.push_back(EntryOf(it->path(), fs::relative(it->path(), root, ec).generic_string()));
                }
            } else {
                Queue([fail] { fail(ClientResult::kConfirmedServiceError); });
                return;
            }
            // Directory iteration has no defined order, yet the continuation below compares names,
            // so each call must sort the same way.
            std::sort(all.begin(), all.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
            FileDirectory d;
            for (const auto& e : all) {
                if (!continueAfter.empty() && e.name <= continueAfter) continue;
                // Tested only when another entry is at hand: with two per response, three files
                // set moreFollows and exactly two do not.
                if (d.entries.size() == model_->filesPerResponse) {
                    d.moreFollows = true;
                    break;
                }
                d.entries.push_back(e);
            }
            Queue([done, d] { done(ClientResult::kSuccess, d); });
        },
        fail);
}

int SimulatedClient::FileOpen(const std::string& name, uint32_t initialPosition,
                              std::function<void(int, const FileOpened&)> done) {
    auto fail = [done](int r) { done(r, FileOpened{}); };
    return Start(
        "fileopen",
        [=] {
            fs::path where;
            std::error_code ec;
            if (name.empty() || !FilePath(state_.FilesDirectory(), name, where) || !fs::is_regular_file(where, ec)) {
                Queue([fail] { fail(ClientResult::kConfirmedServiceError); });
                return;
            }
            // The whole content is read now, so a later change or deletion of the file does not
            // affect reads under this id. A start position past the end is cut to the size, and
            // the first read then returns no data.
            std::ifstream in(where, std::ios::binary);
            OpenFile f;
            f.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            f.position = std::min<size_t>(initialPosition, f.content.size());
            const FileEntry entry = EntryOf(where, name);
            // Takes the size before the content is moved into files_ on the next line.
            FileOpened o{nextFrsm_++, f.content.size(), entry.time, entry.lastModified};
            files_[o.frsmId] = std::move(f);
            Queue([done, o] { done(ClientResult::kSuccess, o); });
        },
        fail);
}

int SimulatedClient::FileRead(int32_t frsmId, std::function<void(int, const FileChunk&)> done) {
    auto fail = [done](int r) { done(r, FileChunk{}); };
    return Start(
        "fileread",
        [=] {
            auto it = files_.find(frsmId);
            if (it == files_.end()) {
                Queue([fail] { fail(ClientResult::kConfirmedServiceError); });
                return;
            }
            OpenFile& f = it->second;
            // The position never exceeds the size, so the unsigned difference cannot wrap. With
            // 2500 bytes and chunks of 1000 the reads return 1000, 1000 and 500, and the third
            // clears moreFollows.
            const size_t n = std::min(model_->fileChunk, f.content.size() - f.position);
            FileChunk c;
            c.data.assign(f.content.begin() + long(f.position), f.content.begin() + long(f.position + n));
            f.position += n;
            c.moreFollows = f.position < f.content.size();
            Queue([done, c] { done(ClientResult::kSuccess, c); });
        },
        fail);
}

int SimulatedClient::FileClose(int32_t frsmId, StatusCallback done) {
    return Start(
        "fileclose",
        [=] {
            // The id is gone after the first close, so closing it again is answered with an error.
            const bool known = files_.erase(frsmId) > 0;
            Queue([done, known] { done(known ? ClientResult::kSuccess : ClientResult::kConfirmedServiceError); });
        },
        done);
}

int SimulatedClient::FileDelete(const std::string& name, StatusCallback done) {
    return Start(
        "filedelete",
        [=] {
            fs::path where;
            std::error_code ec;
            // The conditions must keep this order: remove would also take an empty directory, so
            // it runs only after the path has proved to be a regular file. No journal line is
            // needed, because the clients share files/ itself.
            const bool ok = !name.empty() && FilePath(state_.FilesDirectory(), name, where) &&
                            fs::is_regular_file(where, ec) && fs::remove(where, ec);
            if (ok) state_.Record(origin_, "file-delete", name, "");
            Queue([done, ok] { done(ok ? ClientResult::kSuccess : ClientResult::kConfirmedServiceError); });
        },
        done);
}

}  // namespace Gateway::MmsStack
