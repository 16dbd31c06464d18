#pragma once
// A SPA-bus relay for the master's tests, written from the bus's frame format: it takes the
// master's requests (">" slave, R or W, channel, data code and number, ":" checksum CR), checks
// them and answers as a relay does: LF "<" slave, A, N or D ":" data, ":", checksum, CR LF.
// Shares no code with the master.
#include <cctype>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lumox::test {

class SpaRelay {
public:
    explicit SpaRelay(std::string slave = "1") : slave(std::move(slave)) {}

    static std::string Sum(const std::string& text) {
        unsigned x = 0;
        for (unsigned char c : text) x ^= (c & 0x7Fu);
        char out[3];
        std::snprintf(out, sizeof out, "%02X", x & 0xFFu);
        return out;
    }
    // A reply on the line, with its LF, checksum, CR and LF.
    static std::string Reply(const std::string& body) {
        const std::string text = "<" + body + ":";
        return "\n" + text + Sum(text) + "\r\n";
    }

    // Takes the bytes the master sent; returns the relay's answers to the complete requests.
    std::string Take(const std::string& bytes) {
        std::string answers;
        for (char c : bytes) {
            if (c != '\r') {
                pending_ += c;
                continue;
            }
            const std::string frame = pending_;
            pending_.clear();
            answers += Answer(frame);
        }
        return answers;
    }

    // The requests received (without checksum and CR), and those that failed their checksum.
    std::vector<std::string> requests;
    int badChecksums = 0;
    // Event replies per category ("L", "B"), given in turn; none left: no events.
    std::map<std::string, std::deque<std::string>> events;
    // Poll values by "channel code number" ("1 I 3").
    std::map<std::string, std::string> values;
    // Categories, reads or written items that get no answer ("L", "1I1", "0O10") or a NACK.
    std::set<std::string> silent;
    std::set<std::string> refused;
    // Reads refused with a NACK ("L", "B", "1I1/5"): every one for 1, every other one for 2.
    std::map<std::string, int> nackEvery;
    // When set, every answer names this slave in place of the relay's own.
    std::string answerAs;
    std::string slave;

private:
    std::string Answer(const std::string& frame) {
        if (frame.size() < 4 || frame[0] != '>') return "";
        const std::string text = frame.substr(0, frame.size() - 2);
        if (Sum(text) != frame.substr(frame.size() - 2)) {
            ++badChecksums;
            return "";
        }
        requests.push_back(text);
        std::size_t i = 1;
        std::string to;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) to += text[i++];
        if (to == "900") return "";  // broadcasts are not answered
        if (to != slave || i >= text.size()) return "";
        const char kind = text[i++];
        const std::string rest = text.substr(i, text.size() - i - 1);  // without the last ":"
        const std::string who = answerAs.empty() ? slave : answerAs;
        if (kind == 'W') {
            const std::string item = rest.substr(0, rest.find(':'));
            if (silent.count(item)) return "";
            return Reply(who + (refused.count(item) ? "N" : "A"));
        }
        if (kind != 'R') return "";
        // channel digits, code letter, number or range
        std::size_t j = 0;
        std::string channel;
        while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) channel += rest[j++];
        const std::string code = j < rest.size() ? std::string(1, rest[j++]) : "";
        const std::string numbers = rest.substr(j);
        if (Refuses(channel + code + numbers)) return Reply(who + "N");
        if (code == "L" || code == "B") {
            if (silent.count(code)) return "";
            if (refused.count(code)) return Reply(who + "N");
            auto& queue = events[code];
            std::string data;
            if (!queue.empty()) {
                data = queue.front();
                queue.pop_front();
            }
            return Reply(who + "D:" + data);
        }
        if (silent.count(channel + code + numbers)) return "";
        const auto slash = numbers.find('/');
        const int first = std::stoi(numbers.substr(0, slash));
        const int last = slash == std::string::npos ? first : std::stoi(numbers.substr(slash + 1));
        std::string data;
        for (int n = first; n <= last; ++n) {
            const auto found = values.find(channel + " " + code + " " + std::to_string(n));
            if (found == values.end()) return Reply(who + "N");
            data += (n == first ? "" : "/") + found->second;
        }
        return Reply(who + "D:" + data);
    }

    bool Refuses(const std::string& read) {
        const auto found = nackEvery.find(read);
        if (found == nackEvery.end() || found->second <= 0) return false;
        return readsSeen_[read]++ % found->second == 0;
    }

    std::string pending_;
    std::map<std::string, int> readsSeen_;
};

}  // namespace lumox::test
