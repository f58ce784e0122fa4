// What the web side writes of serve's lines: the status snapshot the page
// reads and the figures Prometheus scrapes (checked by promtool when it is
// here), compiled in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "serve/ServeStatus.h"

namespace {

TEST(ServeStatus, JsonStringsEscapeWhatJsonMust)
{
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain ttyUSB0:115200", "\"plain ttyUSB0:115200\""},
        {"a \"quoted\" name", "\"a \\\"quoted\\\" name\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("nl\ntab\t\x01\x7f", 9), "\"nl\\u000atab\\u0009\\u0001\\u007f\""},
        {"überall", "\"überall\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

// Shared input of the snapshot and metrics tests. The first line fills its counters and has two
// clients; the second leaves runs, clients and counters at their defaults, so both writers also
// meet a line that has nothing yet.
std::vector<CLineView> TwoLines()
{
    CLineView serving;
    // The quotes in the name make both writers escape it: as a JSON string and as a Prometheus
    // label value.
    serving.name = "plc \"north\"";
    serving.def = "ttyUSB0:115200";
    serving.runs = "115200 8N1";
    serving.state = "serving";
    serving.event = "client 127.0.0.1:40000 connected";
    serving.eventMs = 1700000000123;
    serving.toLine = 12;
    serving.fromLine = 3456;
    serving.dropped = 7;
    serving.reconnects = 2;
    serving.settingsChanges = 1;
    CClientView tcp;
    tcp.address = "127.0.0.1:40000";
    tcp.sinceMs = 1700000000000;
    tcp.toLine = 12;
    tcp.fromLine = 3456;
    // Copied from the TCP client, so only the address and the kind tell the two apart in the
    // output.
    CClientView web = tcp;
    web.address = "[::1]:50000 (ann)";
    web.web = true;
    serving.clients = {tcp, web};
    CLineView waiting;
    waiting.name = "tqser.conf:2";
    waiting.def = "ttyACM0";
    waiting.state = "waiting";
    waiting.event = "no /dev/ttyACM0; trying again every second";
    return {serving, waiting};
}

TEST(ServeStatus, SnapshotCarriesEveryLineAndClient)
{
    const std::string json = StatusJson(TwoLines(), 42);
    // rfind with position 0 matches only at the very start, so this pins the opening of the
    // snapshot and the order of its first fields.
    EXPECT_EQ(json.rfind("{\"time\":42,\"lines\":[{\"name\":\"plc \\\"north\\\"\",\"def\":\"ttyUSB0:115200\","
                         "\"runs\":\"115200 8N1\",\"state\":\"serving\",",
                         0),
              0u)
        << json;
    EXPECT_NE(json.find("\"clients\":[{\"address\":\"127.0.0.1:40000\",\"since\":1700000000000,\"toLine\":12,"
                        "\"fromLine\":3456,\"kind\":\"tcp\"},{\"address\":\"[::1]:50000 (ann)\""),
              std::string::npos)
        << json;
    // The closing brackets end the client, the list and the line in turn, so the clients must be
    // the last member of a line.
    EXPECT_NE(json.find("\"kind\":\"web\"}]}"), std::string::npos) << json;
    // An unset runs is still written, as an empty string.
    EXPECT_NE(json.find("{\"name\":\"tqser.conf:2\",\"def\":\"ttyACM0\",\"runs\":\"\",\"state\":\"waiting\""),
              std::string::npos)
        << json;
    EXPECT_EQ(StatusJson({}, 1), "{\"time\":1,\"lines\":[]}");
}

TEST(ServeStatus, MetricsNameEachLineAndTheProcess)
{
    const std::string text = MetricsText(TwoLines(), ThisProcess());
    // The newline ending each sample pins the whole value: "12\n" would not match 120.
    for (const char* sample :
         {"tqser_line_up{line=\"plc \\\"north\\\"\"} 1\n", "tqser_line_up{line=\"tqser.conf:2\"} 0\n",
          "tqser_line_clients{line=\"plc \\\"north\\\"\"} 2\n",
          "tqser_line_bytes_total{line=\"plc \\\"north\\\"\",direction=\"to_line\"} 12\n",
          "tqser_line_bytes_total{line=\"plc \\\"north\\\"\",direction=\"from_line\"} 3456\n",
          "tqser_line_dropped_bytes_total{line=\"plc \\\"north\\\"\"} 7\n",
          "tqser_line_reconnects_total{line=\"plc \\\"north\\\"\"} 2\n",
          "tqser_line_settings_changes_total{line=\"plc \\\"north\\\"\"} 1\n", "# TYPE process_cpu_seconds_total counter\n"})
        EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
    const CProcessView self = ThisProcess();
    EXPECT_GT(self.residentBytes, 0u);
    // Standard input, output and error account for three.
    EXPECT_GE(self.openFds, 3u);
    EXPECT_GT(self.maxFds, self.openFds);
    // Seconds since 1970: a start time counted from boot would fall far below this.
    EXPECT_GT(self.startSeconds, 1.6e9);
}

// Prometheus' own linter finds nothing to say.
TEST(ServeStatus, PromtoolFindsNothing)
{
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char path[] = "/tmp/tqser-metrics-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // promtool reads it.
    std::ofstream(path) << MetricsText(TwoLines(), ThisProcess());
    const std::string command = std::string("promtool check metrics <") + path + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        said.append(buf, n);
    // pclose gives the wait status, 0 only for a normal exit with code 0.
    EXPECT_EQ(pclose(p), 0) << said;
    EXPECT_EQ(said, "");
    unlink(path);
}

}  // namespace
