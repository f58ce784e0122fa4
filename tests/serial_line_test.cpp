// Line settings that Open and set_opt give a terminal, read back from the
// slave of a pseudo-terminal pair; character size and parity enable from
// what the module handed to tcsetattr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "PtyLine.h"
#include "SerCom.h"
#include "TermiosSpy.h"

// The binary exports its symbols, so the module's tcsetattr binds here.
extern "C" int tcsetattr(int fd, int action, const termios* tio) noexcept
{
    // Records the call for Calls, LastFd and Last, and still hands it on, because the tests also
    // read the resulting settings back from the slave.
    return TermiosSpy::PassOn(fd, action, tio);
}

namespace {

// Flags Open must change, preset to the opposite, plus flags it must not
// touch at all.
// Raw mode also clears what an earlier program may have left on that
// changes the bytes (ISTRIP, PARMRK, IUCLC, BRKINT, IEXTEN).
const tcflag_t RAW_IFLAG = INLCR | IGNCR | ICRNL | ISTRIP | PARMRK | IUCLC | BRKINT;
// The four flags added to RAW_IFLAG are kept apart because SetOpt expects them to follow parity
// and flow control, while the RAW_IFLAG bits follow raw mode alone.
const tcflag_t PRESET_IFLAG = INPCK | IXON | IXOFF | IXANY | RAW_IFLAG;
// Not all of these are cleared: with no parity, HUPCL and PARODD are expected to survive Open.
const tcflag_t PRESET_CFLAG = PARODD | CSTOPB | CRTSCTS | HUPCL | CMSPAR;
const tcflag_t PRESET_LFLAG = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
const tcflag_t PRESET_OFLAG = OPOST | ONLCR | OCRNL;
// These three sets are switched on beforehand and must still be on afterwards, which catches code
// that overwrites a whole flag word instead of changing single bits.
const tcflag_t UNNAMED_IFLAG = IMAXBEL;
const tcflag_t UNNAMED_LFLAG = ECHOK | NOFLSH;
const tcflag_t UNNAMED_OFLAG = ONLRET;

// True only if every bit is set: with CREAD alone, Has(flags, CLOCAL | CREAD) is false. A plain
// flags & bits is nonzero for any one of them, which is why the checks for cleared flags use that
// form.
bool Has(tcflag_t flags, tcflag_t bits)
{
    return (flags & bits) == bits;
}

class LineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pty.Ok());
        termios tio = m_pty.Attrs();
        tio.c_iflag |= PRESET_IFLAG | UNNAMED_IFLAG;
        tio.c_cflag |= PRESET_CFLAG;
        // Cleared so that finding CLOCAL set later proves that Open set it.
        tio.c_cflag &= ~CLOCAL;
        tio.c_lflag |= PRESET_LFLAG | UNNAMED_LFLAG;
        tio.c_oflag |= PRESET_OFLAG | UNNAMED_OFLAG;
        // VTIME and VMIN start at values other than the expected 2 and 0, so an untouched field
        // shows up. VINTR is the opposite: its 0x05 has to survive.
        tio.c_cc[VTIME] = 7;
        tio.c_cc[VMIN] = 3;
        tio.c_cc[VINTR] = 0x05;
        // No case expects B50, so a speed that was never applied cannot pass by accident.
        cfsetispeed(&tio, B50);
        cfsetospeed(&tio, B50);
        ASSERT_TRUE(m_pty.SetAttrs(tio));
        // Last in the set-up, so that what the spy reports comes only from calls made by the test
        // body.
        TermiosSpy::Reset();
    }

    PtyLine m_pty;
};

TEST_F(LineTest, SpyCatchesTheModulesCall)
{
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(m_pty.Def("9600,N,8,1").c_str()), 1);
    EXPECT_GE(TermiosSpy::Calls(), 1);
    EXPECT_EQ(TermiosSpy::LastFd(), dev.GetHandle());
    EXPECT_EQ(TermiosSpy::Last().c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    dev.Close();
}

TEST_F(LineTest, OpenMakesARawLineAndKeepsUnnamedFlags)
{
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(m_pty.Def("115200,N,8,1").c_str()), 1);
    const termios tio = m_pty.Attrs();

    EXPECT_TRUE(Has(tio.c_cflag, CLOCAL | CREAD));
    EXPECT_FALSE(tio.c_cflag & (CRTSCTS | CSTOPB));
    EXPECT_FALSE(tio.c_iflag & PRESET_IFLAG);
    EXPECT_FALSE(tio.c_lflag & PRESET_LFLAG);
    EXPECT_FALSE(tio.c_oflag & PRESET_OFLAG);
    // With VMIN 0 and VTIME 2, a read on the terminal returns as soon as a byte is there, or with
    // nothing after 0.2 seconds.
    EXPECT_EQ(tio.c_cc[VTIME], 2);
    EXPECT_EQ(tio.c_cc[VMIN], 0);

    EXPECT_TRUE(Has(tio.c_iflag, UNNAMED_IFLAG));
    EXPECT_TRUE(Has(tio.c_lflag, UNNAMED_LFLAG));
    EXPECT_TRUE(Has(tio.c_oflag, UNNAMED_OFLAG));
    EXPECT_TRUE(Has(tio.c_cflag, HUPCL | PARODD));
    EXPECT_EQ(tio.c_cc[VINTR], 0x05);
    dev.Close();
}

// One definition on a new device, and what the line must carry after Open.
struct OpenCase {
    const char* settings;
    speed_t speed;
    // Size and parity enable are taken from the spy because a Linux pseudo-terminal forces CS8 and
    // drops PARENB, whatever it was asked for. Reading them back from the slave would show the
    // same values in every case.
    tcflag_t size;   // from the spy
    bool parenb;     // from the spy
    bool parodd;     // preset on; only even parity clears it
    bool inpck;
    bool cstopb;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OpenCase. Without it a failing case is printed as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.settings;
}

class OpenSettings : public LineTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSettings, ReachTheLine)
{
    const OpenCase& c = GetParam();
    CSerCom dev(1);
    ASSERT_EQ(dev.Open(m_pty.Def(c.settings).c_str()), 1);
    // Both snapshots are taken before Close, so the checks below describe the line as Open left
    // it.
    const termios sent = TermiosSpy::Last();
    const termios tio = m_pty.Attrs();
    dev.Close();

    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(sent.c_cflag & CSIZE, c.size);
    EXPECT_EQ((sent.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.inpck);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb);
    // CMSPAR is preset, and together with PARENB it would turn odd and even into mark and space.
    // Without PARENB its state is not checked.
    if (c.parenb)
        EXPECT_FALSE(sent.c_cflag & CMSPAR) << "odd and even, not mark and space";
}

// The last five rows are speeds outside the supported list, and each falls back to 115200. That
// includes 300 and 460800, although termios has constants for them.
INSTANTIATE_TEST_SUITE_P(Speeds, OpenSettings, ::testing::Values(
    OpenCase{"600,N,8,1", B600, CS8, false, true, false, false},
    OpenCase{"1200,N,8,1", B1200, CS8, false, true, false, false},
    OpenCase{"2400,N,8,1", B2400, CS8, false, true, false, false},
    OpenCase{"4800,N,8,1", B4800, CS8, false, true, false, false},
    OpenCase{"9600,N,8,1", B9600, CS8, false, true, false, false},
    OpenCase{"19200,N,8,1", B19200, CS8, false, true, false, false},
    OpenCase{"38400,N,8,1", B38400, CS8, false, true, false, false},
    OpenCase{"57600,N,8,1", B57600, CS8, false, true, false, false},
    OpenCase{"115200,N,8,1", B115200, CS8, false, true, false, false},
    OpenCase{"230400,N,8,1", B230400, CS8, false, true, false, false},
    OpenCase{"300,N,8,1", B115200, CS8, false, true, false, false},
    OpenCase{"0,N,8,1", B115200, CS8, false, true, false, false},
    OpenCase{"250000,N,8,1", B115200, CS8, false, true, false, false},
    OpenCase{"460800,N,8,1", B115200, CS8, false, true, false, false},
    OpenCase{"-9600,N,8,1", B115200, CS8, false, true, false, false}));

// Only 5, 6 and 7 select a smaller character; 0, 1 and 9 all end up as CS8.
INSTANTIATE_TEST_SUITE_P(DataBits, OpenSettings, ::testing::Values(
    OpenCase{"9600,N,5,1", B9600, CS5, false, true, false, false},
    OpenCase{"9600,N,6,1", B9600, CS6, false, true, false, false},
    OpenCase{"9600,N,7,1", B9600, CS7, false, true, false, false},
    OpenCase{"9600,N,1,1", B9600, CS8, false, true, false, false},
    OpenCase{"9600,N,9,1", B9600, CS8, false, true, false, false},
    OpenCase{"9600,N,0,1", B9600, CS8, false, true, false, false}));

// Mark and space are configured as no parity.
INSTANTIATE_TEST_SUITE_P(Parity, OpenSettings, ::testing::Values(
    OpenCase{"9600,N,8,1", B9600, CS8, false, true, false, false},
    OpenCase{"9600,O,8,1", B9600, CS8, true, true, true, false},
    OpenCase{"9600,e,8,1", B9600, CS8, true, false, true, false},
    OpenCase{"9600,M,7,1", B9600, CS7, false, true, false, false},
    OpenCase{"9600,s,7,1", B9600, CS7, false, true, false, false},
    OpenCase{"9600,X,8,1", B9600, CS8, false, true, false, false}));

// The default code 1 (one and a half) configures one stop bit, as does 0.
INSTANTIATE_TEST_SUITE_P(StopBits, OpenSettings, ::testing::Values(
    OpenCase{"9600,N,8,1", B9600, CS8, false, true, false, false},
    OpenCase{"9600,N,8,1.5", B9600, CS8, false, true, false, false},
    OpenCase{"9600,N,8", B9600, CS8, false, true, false, false},
    OpenCase{"9600,E,7,2", B9600, CS7, true, false, true, true}));

// SetBaud only stores the speed: the open line still reads 9600 until the next Open. That Open
// gets a null definition and must use the stored 57600, not go back to the 9600 in the
// constructor's text.
TEST_F(LineTest, SetBaudReachesTheLineAtTheNextOpen)
{
    CSerCom dev(m_pty.Def("9600,N,8,1").c_str());
    ASSERT_EQ(dev.Open(nullptr), 1);
    dev.SetBaud(57600);
    termios tio = m_pty.Attrs();
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    ASSERT_EQ(dev.Open(nullptr), 1);
    tio = m_pty.Attrs();
    EXPECT_EQ(cfgetospeed(&tio), B57600);
    dev.Close();
}

// set_opt called directly, with the letters Open never passes.
struct OptCase {
    char parity;
    // 2 sets CSTOPB; 0 and 1 both clear it.
    int stop;
    // H is hardware and S software flow control, in either case; N and unknown letters such as x
    // switch both off.
    char flow;
    bool parenb;   // from the spy
    bool parodd;   // preset on
    bool inpck;
    bool cstopb;   // preset on
    bool crtscts;  // preset on
    bool xonxoff;  // IXON, IXOFF and IXANY, preset on
    bool raw;      // the raw-mode flags cleared; with H and S they stay
};

void PrintTo(const OptCase& c, std::ostream* os)
{
    *os << "parity " << c.parity << " stop " << c.stop << " flow " << c.flow;
}

class SetOpt : public LineTest, public ::testing::WithParamInterface<OptCase> {};

TEST_P(SetOpt, AppliesLetters)
{
    const OptCase& c = GetParam();
    CSerCom dev(1);
    // Works on the slave descriptor directly, without Open. Success is 0 here, whereas Open
    // reports it as 1. Speed and size are the same for all cases, so only the three letters and
    // numbers under test vary.
    ASSERT_EQ(dev.set_opt(m_pty.Slave(), 19200, 7, c.parity, c.stop, c.flow), 0);
    EXPECT_EQ(TermiosSpy::LastFd(), m_pty.Slave());
    const termios sent = TermiosSpy::Last();
    const termios tio = m_pty.Attrs();

    EXPECT_EQ(cfgetospeed(&tio), B19200);
    EXPECT_EQ(sent.c_cflag & CSIZE, static_cast<tcflag_t>(CS7));
    EXPECT_EQ((sent.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.inpck);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.crtscts);
    // Compares the three bits exactly, so a line left with only IXON set fails for both values of
    // xonxoff.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), c.xonxoff ? IXON | IXOFF | IXANY : 0u);
    const tcflag_t rawI = RAW_IFLAG;
    // OPOST is left out because it must be cleared even when the other output flags stay, as
    // checked separately below.
    const tcflag_t rawO = ONLCR | OCRNL;
    // Without raw mode the whole preset has to be intact, so clearing even one of these flags
    // fails the case.
    EXPECT_EQ(tio.c_lflag & PRESET_LFLAG, c.raw ? 0u : PRESET_LFLAG);
    EXPECT_EQ(tio.c_iflag & rawI, c.raw ? 0u : rawI);
    EXPECT_EQ(tio.c_oflag & rawO, c.raw ? 0u : rawO);
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_EQ(tio.c_cc[VTIME], 2);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
}

// Flow stays at N, so both flow controls end up off and raw mode on in every row. The preset
// PARODD goes away only for even parity.
INSTANTIATE_TEST_SUITE_P(Parity, SetOpt, ::testing::Values(
    OptCase{'o', 1, 'N', true, true, true, false, false, false, true},
    OptCase{'E', 1, 'N', true, false, true, false, false, false, true},
    OptCase{'e', 2, 'N', true, false, true, true, false, false, true},
    // Space: no parity enable but input checking; the stop bits decide CSTOPB.
    OptCase{'S', 1, 'N', false, true, true, false, false, false, true},
    OptCase{'s', 2, 'N', false, true, true, true, false, false, true},
    OptCase{'n', 0, 'N', false, true, false, false, false, false, true},
    OptCase{'M', 2, 'N', false, true, false, true, false, false, true}));

// Parity and stop bits stay fixed. H keeps CRTSCTS and clears the three software flags, S does the
// reverse, and both leave the raw-mode flags as they were.
INSTANTIATE_TEST_SUITE_P(Flow, SetOpt, ::testing::Values(
    OptCase{'N', 1, 'H', false, true, false, false, true, false, false},
    OptCase{'N', 1, 'h', false, true, false, false, true, false, false},
    OptCase{'N', 1, 'S', false, true, false, false, false, true, false},
    OptCase{'N', 1, 's', false, true, false, false, false, true, false},
    OptCase{'N', 1, 'n', false, true, false, false, false, false, true},
    OptCase{'N', 1, 'x', false, true, false, false, false, false, true}));

TEST(SetOptFailure, NotATerminalChangesNothing)
{
    // This test does not use the fixture, and the spy's record is shared by all tests, so calls
    // from earlier ones have to be dropped first.
    TermiosSpy::Reset();
    // /dev/null opens normally but has no terminal attributes. The -1 together with zero recorded
    // calls shows that set_opt gives up before it tries to set anything.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CSerCom dev(1);
    EXPECT_EQ(dev.set_opt(fd, 9600, 8, 'N', 1, 'N'), -1);
    EXPECT_EQ(TermiosSpy::Calls(), 0);
    close(fd);
}

}  // namespace
