/*
 * Turns the command line into one run against the device and yields the exit status. The lines,
 * the image and the read range are checked before the transport is opened or a pin is driven, so a
 * bad setting costs the device nothing. The chosen steps then run as one attempt that is repeated
 * from its start on failure, over a transport that stays open between attempts. After a successful
 * attempt the transport is closed and the device is reset.
 */
#include "bslflash/Loader.h"

#include <fstream>
#include <ostream>

#include <fmt/format.h>

#include "bslflash/BslLink.h"
#include "bslflash/I2cIf.h"
#include "bslflash/TiTxt.h"
#include "bslflash/UartIf.h"

namespace bsl {

namespace {

// Waited after the entry sequence and before the first command of an attempt.
constexpr std::chrono::milliseconds kAfterEntry{200};
constexpr unsigned kAddressSpace = 0x1000000;  // 24-bit addresses

// Holds the state of a single run. It keeps references to the options and the environment, so both
// must outlive it.
class Run {
public:
    Run(const LoaderOptions& options, LoaderEnvironment& env)
        : options_(options), env_(env), out_(env.out), err_(env.err),
          pins_{options.resetLine, options.testLine, options.activeLow != 0}
    {
    }

    // Returns 0 only when an attempt succeeded; each failed check, a failed open and the last
    // failed attempt give 1.
    int Execute()
    {
        PrintSettings();
        if (!CheckLine(options_.resetLine) || !CheckLine(options_.testLine)) {
            return 1;
        }
        if (!LoadImage() || !CheckSteps()) {
            return 1;
        }
        auto iface = env_.makeTransport(options_, out_);
        BslLink link(iface, out_, err_, env_.sleep);
        out_ << "Starting the BSL commands!" << std::endl;
        if (!iface->Open()) {
            iface->Close();
            err_ << "Cannot use the bootloader interface" << std::endl;
            return 1;
        }
        // The transport is not reopened between attempts. With the limit of 5, the new-attempt
        // line appears at most four times, as the fifth failure leaves the loop first.
        for (int attempt = 1;; ++attempt) {
            if (Attempt(link)) {
                break;
            }
            if (attempt == kMaxAttempts) {
                iface->Close();
                out_ << "Max retries exceeded" << std::endl;
                return 1;
            }
            out_ << "\n\n*****New Attempt*****\n" << std::flush;
        }
        // The reset stands outside the attempts, so it happens once, after success, and never
        // between retries.
        iface->Close();
        if (Has(kStepReset)) {
            RunResetSequence(env_.gpio, pins_, env_.sleep, err_);
            out_ << "Device is reset" << std::endl;
        }
        return 0;
    }

private:
    bool Has(unsigned step) const { return (options_.steps & step) != 0; }

    void PrintSettings()
    {
        out_ << fmt::format("act-low : 0x{:x}\n", options_.activeLow)
             << fmt::format("gpio-rst: {}\n", options_.resetLine)
             << fmt::format("gpio-tst: {}\n", options_.testLine)
             << fmt::format("i2c-dev : {}\n", options_.i2cDevice)
             << fmt::format("i2c-addr: 0x{:x}\n", options_.i2cAddress)
             << fmt::format("tty     : {}\n", options_.serialDevice)
             << fmt::format("bin     : {}\n", options_.imagePath) << std::flush;
    }

    bool CheckLine(const std::string& name)
    {
        const auto location = env_.gpio.Find(name);
        if (!location) {
            // Flushing the normal output first keeps the error message behind the lines that led
            // to it when both streams go to one terminal.
            out_.flush();
            err_ << name << ": not found" << std::endl;
            return false;
        }
        out_ << name << ": " << location->chip << " " << location->offset << std::endl;
        return true;
    }

    bool LoadImage()
    {
        // The image stays empty and imageRead_ stays false here; a write step still runs, with no
        // sections, and a read step is refused by CheckSteps.
        if (!options_.imageGiven) {
            out_ << "No TITXT-HEX file provided. Going to just erase fram" << std::endl;
            return true;
        }
        // A path that was given but cannot be read must never turn into an erase-only run.
        if (!std::ifstream(options_.imagePath)) {
            out_.flush();
            err_ << "Can't open file '" << options_.imagePath << "'." << std::endl;
            return false;
        }
        if (!ReadImage(options_.imagePath, image_)) {
            out_.flush();
            err_ << "Can't parse file '" << options_.imagePath << "', maybe it is not TITXT-HEX file." << std::endl;
            return false;
        }
        imageRead_ = true;
        return true;
    }

    bool CheckSteps()
    {
        if (!Has(kStepRead)) {
            return true;
        }
        // Reading needs the device's password; a wrong one makes the device erase itself.
        if (!imageRead_) {
            out_.flush();
            err_ << "Reading needs the device's password: give the image with --binary" << std::endl;
            return false;
        }
        // The sum is made in 64 bits so that large arguments cannot wrap to a small end. Without a
        // given address the device is not known yet, so the higher of the two possible starts is
        // tested: 0xF800 plus 1024 gives 0xFC00, which passes.
        const unsigned long long end =
            static_cast<unsigned long long>(options_.readAddress == kReadAddressNotGiven ? 0xF800 : options_.readAddress) +
            options_.readSize;
        // The end is exclusive: a read of 0x400 bytes from 0xFFFC00 ends at exactly 0x1000000 and
        // is allowed.
        if (end > kAddressSpace) {
            out_.flush();
            err_ << "The read goes beyond the 24-bit address space" << std::endl;
            return false;
        }
        return true;
    }

    // Runs the selected steps in a fixed order, whatever order the options had. The first failed
    // step returns false, and the caller starts again with the entry sequence if that is selected.
    bool Attempt(BslLink& link)
    {
        if (Has(kStepEntry)) {
            RunEntrySequence(env_.gpio, pins_, env_.sleep, err_);
            env_.sleep(kAfterEntry);
        }
        if (Has(kStepPassword)) {
            // A read must keep the contents, so it sends the password taken from the image. Other
            // runs send the default one, and a mismatch there erases the device.
            const Password password = Has(kStepRead) ? PasswordOfImage(image_) : DefaultPassword();
            if (!link.SendPassword(password)) {
                out_ << "Write password failed" << std::endl;
                return false;
            }
            out_ << "Write Password was successful" << std::endl;
        }
        // Stays at this value when the ID step is not selected, which makes the address choice
        // below fall to 0xF100.
        unsigned deviceId = 0xFFFF;
        if (Has(kStepDeviceId)) {
            std::uint8_t id[2] = {0, 0};
            if (!link.ReadMemory(kDeviceIdAddress, 2, id)) {
                out_ << "Device ID read failed" << std::endl;
                return false;
            }
            // The first byte is the high one: 0xF1 and 0x82 give 0xF1 * 256 + 0x82 = 0xF182, which
            // selects 0xF800 below.
            deviceId = id[0] * 256u + id[1];
            out_ << fmt::format("Device ID: 0x{:X}\n", deviceId) << std::flush;
        }
        if (Has(kStepRead)) {
            if (readAddress_ == kReadAddressNotGiven) {
                readAddress_ = deviceId == 0xF182 ? 0xF800 : 0xF100;
            }
            link.ReadAndDump(readAddress_, options_.readSize);
        }
        if (Has(kStepWrite)) {
            if (!link.WriteImage(image_)) {
                out_ << "\nMSP430 programming failed" << std::endl;
                return false;
            }
            out_ << "\nMSP430 programmed successfully" << std::endl;
        }
        return true;
    }

    const LoaderOptions& options_;
    LoaderEnvironment& env_;
    std::ostream& out_;
    std::ostream& err_;
    PinNames pins_;
    FirmwareImage image_;
    bool imageRead_ = false;
    // Members are initialised in declaration order, so this must stay below options_. It is a copy
    // because Attempt replaces the not-given value with the chosen address.
    unsigned readAddress_ = options_.readAddress;
};

}  // namespace

std::shared_ptr<comif> MakeTransport(const LoaderOptions& options, std::ostream& out)
{
    // A serial device wins even when an I2C device is set too, since the I2C one has a default and
    // is never empty unless cleared.
    if (!options.serialDevice.empty()) {
        return std::make_shared<uartif>(options.serialDevice, out);
    }
    return std::make_shared<i2cif>(options.i2cDevice, options.i2cAddress, out);
}

int RunLoader(const std::vector<std::string>& args, LoaderEnvironment& env)
{
    const LoaderOptions options = ParseCommandLine(args);
    // Help also stands for a wrong command line, so it ends with status 1 before any line or
    // device is used.
    if (options.help) {
        env.out << HelpText() << std::flush;
        return 1;
    }
    return Run(options, env).Execute();
}

}  // namespace bsl
