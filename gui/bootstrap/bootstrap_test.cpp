/*
 * Tests both directions of the bootstrap protocol, first as plain text and then over loopback TCP.
 * Request lines go straight into HandleRequestLine with a ViewStore, so replies are compared byte
 * for byte. BootstrapAPI then talks to a scripted peer, and finally to a real
 * BootstrapCommandServer that runs in its own task. The TCP tests bind port 0 and read the port
 * back, so they depend on no fixed port being free.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/format.h"
#include "common/json.h"
#include "gui/bootstrap/command_server.h"
#include "gui/bootstrap/protocol.h"

namespace varnod::gui::bootstrap {
namespace {

// A valid view that the tests splice into request lines with %s; its null progress reads back as
// no progress.
constexpr char kReady[] =
    R"({"protocol_version":1,"mode":"ready","progress":null,"progress_color":"success","message":"Готово"})";

// Goes through the refusals in the order in which the handler can give them: parsing, a missing
// view, Validate's checks, then an unknown command. The one accepted line is the exit request,
// which also leaves the view alone.
TEST(HandleRequestLine, RepliesToEachKindOfLine) {
  struct Case {
    std::string line;
    std::string reply;
    bool exit = false;
  };
  // Replies are compared as whole strings, so key order and escaping count. In the mode with a
  // quote in it, the message quotes the mode once and the JSON reply escapes that again, which
  // gives the triple backslash.
  const Case cases[] = {
      {"not json", R"({"error":"invalid_json","ok":false})"},
      {R"({"cmd":5})", R"({"error":"invalid_json","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":"x"})", R"({"error":"invalid_json","ok":false})"},
      {R"({"cmd":"set_bootstrap_view"})", R"({"error":"view_required","ok":false})"},
      {R"({"cmd":"bootstrap_view","view":null})", R"({"error":"view_required","ok":false})"},
      {R"({"cmd":"reboot"})", R"({"error":"unknown_command","ok":false})"},
      {"{}", R"({"error":"unknown_command","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":2,"mode":"ready","message":"m"}})",
       R"({"error":"unsupported bootstrap protocol version 2","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1,"mode":"ready","message":""}})",
       R"({"error":"bootstrap message is required","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1,"mode":"progress","progress":100.5,"message":"m"}})",
       R"({"error":"progress outside 0..100","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1,"mode":"pro\"gress","message":"m"}})",
       R"({"error":"unknown bootstrap mode \"pro\\\"gress\"","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1,"mode":"printer_type_selection","message":"m","selection_request_id":"r"}})",
       R"({"error":"selection data is required","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1,"mode":"printer_type_selection","message":"m","printer_types":[{"hardware_type":3,"name":"X"}]}})",
       R"({"error":"selection data is required","ok":false})"},
      {R"({"cmd":"bootstrap_launch_app"})", R"({"ok":true})", true},
      // A number a whole number field cannot hold is no view, not some other number.
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":4294967297,"mode":"ready","message":"m"}})",
       R"({"error":"invalid_json","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1.5,"mode":"ready","message":"m"}})",
       R"({"error":"invalid_json","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1e300,"mode":"ready","message":"m"}})",
       R"({"error":"invalid_json","ok":false})"},
      {R"({"cmd":"set_bootstrap_view","view":{"protocol_version":1,"mode":"printer_type_selection","message":"m","selection_request_id":"r","printer_types":[{"hardware_type":4294967299,"name":"X"}]}})",
       R"({"error":"invalid_json","ok":false})"},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, so a view let through by one case cannot hide in the next.
    ViewStore views;
    const HandledLine got = HandleRequestLine(c.line, views);
    EXPECT_EQ(got.reply, c.reply) << c.line;
    EXPECT_EQ(got.exit, c.exit) << c.line;
    EXPECT_EQ(views.CurrentView(), BootstrapView{}) << "a refused line changed the view: " << c.line;
  }
}

// Follows one store through its states: empty, first view, second view, then taken by the screen.
TEST(HandleRequestLine, SetAndGetTheView) {
  ViewStore views;
  // Before any view: all empty, progress written as null.
  EXPECT_EQ(HandleRequestLine(R"({"get":"bootstrap_view"})", views).reply,
            R"({"protocol_version":0,"mode":"","progress":null,"progress_color":"","message":"","printer_types":[],"selection_request_id":""})");

  // "bootstrap_view" works as a command too and sets the view just as "set_bootstrap_view" does.
  EXPECT_EQ(HandleRequestLine(common::Sprintf(R"({"cmd":"bootstrap_view","view":%s})", kReady), views).reply,
            R"({"ok":true})");
  // The keys stand in the order in which to_json writes them, so the later "get" must return
  // exactly this text. The colour "odd" passes because Validate does not look at colours.
  const std::string second =
      R"({"protocol_version":1,"mode":"printer_type_selection","progress":42.5,"progress_color":"odd","message":"Выбор","printer_types":[{"hardware_type":3,"name":"Dravik X"}],"selection_request_id":"req-1"})";
  EXPECT_EQ(HandleRequestLine(common::Sprintf(R"({"cmd":"set_bootstrap_view","view":%s})", second), views).reply,
            R"({"ok":true})");
  // "get" wins over a command in the same line, and reports the newest view.
  EXPECT_EQ(HandleRequestLine(common::Sprintf(R"({"get":"bootstrap_view","cmd":"bootstrap_launch_app","view":%s})", kReady), views)
                .reply,
            second);
  // Only the newer of two views set within one frame waits for the screen.
  auto pending = views.TakePending();
  // Both set requests came before this first take, so the first view is gone and only the second
  // is handed out.
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Message, "Выбор");
  EXPECT_EQ(pending->PrinterTypes, (std::vector<PrinterType>{{3, "Dravik X"}}));
  // Taking empties the slot; the view stays readable through CurrentView.
  EXPECT_FALSE(views.TakePending());
}

// Empty strings, version 0 and an absent view are left out, so a default request is just "{}". The
// hardware type is optional, so a set 0 is told from an unset one and must be written.
TEST(EncodeBootstrapRequest, LeavesOutEmptyMembersButKeepsASetHardwareType) {
  EXPECT_EQ(EncodeBootstrapRequest({}), "{}\n");
  BootstrapRequest r;
  r.Cmd = "printer_type_selected";
  r.ProtocolVersion = 1;
  r.SelectionRequestID = "req-1";
  r.HardwareType = 0;
  EXPECT_EQ(EncodeBootstrapRequest(r),
            R"({"cmd":"printer_type_selected","protocol_version":1,"selection_request_id":"req-1","hardware_type":0})"
            "\n");
}

// A fake system manager: answers one connection with `reply` and hands over the line it
// read.
struct OneShotPeer {
  // Owned by this object and closed in the destructor; the task gets only a copy of the number.
  int listener = -1;
  int port = 0;
  // Becomes ready once the peer has closed its connection, and holds the request without its line
  // feed.
  std::future<std::string> line;

  // The socket is listening before the task starts, so a client that connects before accept runs
  // waits in the backlog instead of being refused.
  explicit OneShotPeer(std::string reply) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // Port 0 lets the system choose, and getsockname tells which port it took.
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // Descriptor and reply are captured by value, so the task does not depend on the constructor's
    // parameter, which is gone when the constructor returns.
    line = std::async(std::launch::async, [fd = listener, reply] {
      const int conn = ::accept(fd, nullptr, nullptr);
      std::string got;
      char c;
      while (::recv(conn, &c, 1, 0) == 1 && c != '\n') got.push_back(c);
      if (!reply.empty()) ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Without a reply the peer keeps the line open until the client gives up.
      if (reply.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      ::close(conn);
      return got;
    });
  }
  // After this body the future is destroyed, and a future from std::async waits for its task. A
  // peer that is still sleeping therefore holds up the end of its scope.
  ~OneShotPeer() { ::close(listener); }
  std::string Address() const { return common::Sprintf("127.0.0.1:%d", port); }
};

// The first part checks the exact line sent and a reply with extra bytes after its line feed; the
// second checks the error text for each way an exchange can fail.
TEST(BootstrapAPI, SendsOneLineAndReadsTheReplyToItsLineFeed) {
  BootstrapRequest r;
  r.Cmd = "printer_type_selected";
  r.ProtocolVersion = 1;
  r.HardwareType = 3;
  {
    OneShotPeer peer("{\"ok\":true}\nand more that is never read");
    auto got = BootstrapAPI{peer.Address(), std::chrono::seconds(5)}.Request(r);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->OK);
    // get() waits for the peer to finish, so the whole line has been read when it is compared.
    EXPECT_EQ(peer.line.get(), R"({"cmd":"printer_type_selected","protocol_version":1,"hardware_type":3})");
  }
  struct Case {
    std::string reply;
    std::string error;
  };
  // These are only the beginnings of the messages, because the decode errors go on with the cause.
  const Case failures[] = {
      {"{\"ok\":false,\"error\":\"busy\"}\n", "bootstrap command rejected: busy"},
      {"{\"ok\":\"yes\"}\n", "decode bootstrap command response: "},
      {"garbage\n", "decode bootstrap command response: "},
      {"", "read: i/o timeout"},
  };
  for (const auto& c : failures) {
    OneShotPeer peer(c.reply);
    // The limit of 300 ms is shorter than the 600 ms for which the silent peer holds the
    // connection, so the empty reply ends in a time-out and not in an end of file.
    auto got = BootstrapAPI{peer.Address(), std::chrono::milliseconds(300)}.Request(r);
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
  }
}

// The command server over TCP: a real client, a line longer than the read buffer, a line
// without its line feed, and the exit request ending Serve and closing the port.
TEST(BootstrapCommandServer, ServesLinesUntilTheExitRequest) {
  auto views = std::make_shared<ViewStore>();
  // The store is shared with the server, so the test can look at the view without another request.
  BootstrapCommandServer server("127.0.0.1:0", views);
  // Listening before the task starts makes Port() valid for the client below; Serve then finds the
  // listener open and keeps it.
  ASSERT_TRUE(server.Listen());
  auto served = std::async(std::launch::async, [&] { return server.Serve(); });
  const BootstrapAPI api{common::Sprintf("127.0.0.1:%d", server.Port()), std::chrono::seconds(10)};

  BootstrapRequest set;
  set.Cmd = "set_bootstrap_view";
  // 6000 characters do not fit the server's 4096-byte buffer, so the handler must join at least
  // two reads.
  set.View = BootstrapView{1, "progress", 30, "normal", std::string(6000, 'm'), {}, ""};
  auto got = api.Request(set);
  ASSERT_TRUE(got) << got.error().Message();
  // The handler stores the view before it replies, so no waiting is needed here.
  EXPECT_EQ(views->CurrentView().Message.size(), 6000u);

  {  // No line feed: the connection is closed without a reply, and nothing changes.
    // A raw socket is used because BootstrapAPI ends every request with a line feed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // This would be the exit request if it were complete, so acting on it would end Serve and fail
    // the check after this block.
    const std::string partial = R"({"cmd":"bootstrap_launch_app"})";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    // Zero means the server closed the connection without sending a byte.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  // A time-out is the good result here: Serve is still running.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  BootstrapRequest launch;
  launch.Cmd = "bootstrap_launch_app";
  ASSERT_TRUE(api.Request(launch));
  // The reply is sent before Serve is woken, so Serve may still be running when the request
  // returns.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const common::Status end = served.get();
  // Serve reports even the requested exit as an error; its kind tells it from a real failure.
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kExitIntoGui));
  EXPECT_EQ(end.error().Message(), "bootstrap was asked to be exited into gui");
  EXPECT_FALSE(api.Request(launch)) << "the port stays open after the exit request";
}

// Covers the wildcard address, an address outside 127.x.x.x, a host name, which is not looked up,
// and an address without a port.
TEST(BootstrapCommandServer, ListensOnLoopbackOnly) {
  for (const char* address : {"0.0.0.0:0", "192.0.2.7:0", "localhost:0", "127.0.0.1"}) {
    BootstrapCommandServer server(address, std::make_shared<ViewStore>());
    EXPECT_FALSE(server.Listen()) << address;
  }
}

}  // namespace
}  // namespace varnod::gui::bootstrap
