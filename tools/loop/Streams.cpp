#include "loop/Streams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileStat.h"
#include "base/Report.h"

namespace {

// Queued output beyond this holds its source back.
const std::size_t MAX_OUTPUT = 1 << 16;
// At the end, how long each step of draining may wait.
const int FINISH_WAIT_MS = 2000;
// How often a log FIFO without a reader is tried again.
const int LOG_REOPEN_MS = 200;

}  // namespace

Console::Console(FILE* out) : m_outlet((std::fflush(out), fileno(out))) {}

void Console::Watch(Poller& poller, bool readInput, bool ahead)
{
    m_inSlot = m_inputOpen && readInput ? poller.Add(0, POLLIN) : -1;
    const bool ask = !m_out.Empty() || (ahead && m_outlet.WantsRoom());
    m_outSlot = ask ? poller.Add(m_outlet.Fd(), POLLOUT) : -1;
}

int Console::Input(const Poller& poller, unsigned char* buf, std::size_t size)
{
    if (poller.Revents(m_inSlot) == 0)
        return 0;
    const ssize_t n = read(0, buf, size);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    m_inputOpen = false;
    return -1;
}

bool Console::Drain(const Poller& poller)
{
    const short got = poller.Revents(m_outSlot);
    if ((got & POLLOUT) != 0)
        return m_outlet.Drain(m_out);
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // Asked ahead with nothing to write: a failure shows when there is.
    if (failed && m_out.Empty())
        m_outlet.StopAsking();
    return !failed || m_out.Empty();
}

bool Console::Full() const
{
    return m_out.Size() > MAX_OUTPUT;
}

void Console::Finish()
{
    m_outlet.DrainAll(m_out, FINISH_WAIT_MS);
}

LogFile::~LogFile()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool LogFile::Open(const std::string& path, bool hex, bool timestamps, std::string* error, bool both)
{
    m_both = both;
    m_path = path;
    if (!OpenFile() && !m_waiting) {
        *error = "cannot open the log '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (m_waiting)
        Say(m_command.c_str(), "the log '" + path + "' has no reader yet: what the line sends is logged once one opens it");
    m_traffic.reset(new Traffic(&m_queue, hex, timestamps, both));
    m_bound.reset(new CopyBound(m_command, "the log '" + path + "'"));
    return true;
}

// A FIFO without a reader cannot be opened for writing (ENXIO) without
// blocking: the log waits for its reader instead, tried again at most every
// LOG_REOPEN_MS.
bool LogFile::OpenFile()
{
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (m_fd < 0) {
        m_waiting = errno == ENXIO;
        m_reopen = tq::CDeadline::InMs(LOG_REOPEN_MS);
        return false;
    }
    compat::FileStat st;
    m_fifo = compat::StatFd(m_fd, &st) == 0 && S_ISFIFO(st.st_mode);
    m_waiting = false;
    m_outlet.reset(new Outlet(m_fd, Outlet::Kind::Own));
    return true;
}

// While the FIFO has no reader, what the line sends is not kept for it.
bool LogFile::Writable()
{
    if (!m_waiting)
        return true;
    if (!m_reopen.Expired() || !OpenFile())
        return false;
    Say(m_command.c_str(), "the log '" + m_path + "' has a reader: logging");
    return true;
}

void LogFile::Record(Traffic::Dir dir, const unsigned char* data, std::size_t len)
{
    if (!m_traffic || !Writable())
        return;
    if (m_bound->Room(m_queue.Size()))
        m_traffic->Show(dir, data, len);
    else
        m_traffic->Skip(dir, len);
}

void LogFile::Watch(Poller& poller)
{
    m_slot = m_queue.Empty() || m_fd < 0 ? -1 : poller.Add(m_fd, POLLOUT);
}

void LogFile::Serve(const Poller& poller)
{
    if (poller.Revents(m_slot) != 0)
        Write();
}

void LogFile::Write()
{
    const std::size_t before = m_queue.Size();
    if (m_outlet->Drain(m_queue)) {
        if (m_failing && m_queue.Size() < before)
            Say(m_command.c_str(), "the log '" + m_path + "' is written again");
        m_failing = m_failing && m_queue.Size() == before;
        return;
    }
    // A log that fails loses what it had; the line goes on, and what it
    // sends next tries the log again. A FIFO whose reader went waits for
    // the next one.
    const int err = errno;
    m_queue.Clear();
    if (m_fifo && err == EPIPE) {
        m_outlet.reset();
        close(m_fd);
        m_fd = -1;
        m_waiting = true;
        m_reopen = tq::CDeadline::InMs(LOG_REOPEN_MS);
        Say(m_command.c_str(), "the log '" + m_path + "' lost its reader: what the line sends is logged once one opens it");
        return;
    }
    if (!m_failing)
        Say(m_command.c_str(), "cannot write to the log '" + m_path + "': " + std::strerror(err) +
                           "; going on without it until it takes bytes again");
    m_failing = true;
}

void LogFile::Idle()
{
    if (m_traffic)
        m_traffic->Idle();
}

void LogFile::Finish()
{
    if (!m_traffic || m_fd < 0)
        return;
    m_traffic->Finish();
    m_outlet->DrainAll(m_queue, FINISH_WAIT_MS);
}

bool CopyBound::Room(std::size_t queued)
{
    if (m_dropping && queued == 0)
        m_dropping = false;
    if (m_dropping || queued <= MAX_QUEUED)
        return !m_dropping;
    m_dropping = true;
    Say(m_command.c_str(), m_what + " does not keep up: what it cannot take is dropped, the line goes on");
    return false;
}

