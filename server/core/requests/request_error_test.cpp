/*
 * Checks that errors keep their details on the way from a JSON text to an HTTP-style reply.
 * SampleZeltor parses one fixed ZeltorError, which the tests render, wrap in other errors or place
 * inside a RequestError envelope. From there they follow conversion to common::Error, lookup
 * through the chain of causes, casting back to an envelope, and the status and body that
 * RaiseError yields. The tests share no mutable state, and the table-driven ones name the failing
 * row through SCOPED_TRACE.
 */
#include "server/core/requests/request_error.h"

#include <gtest/gtest.h>

#include "common/format.h"

namespace varnod::requests {
namespace {

// Arguments whose numbers a double cannot hold.
constexpr char kExactArguments[] =
    R"([123456789012345678901234567890,0.1000000000000000055511151231257827,-0,1E400,{"t":"x"}])";

ZeltorError SampleZeltor(std::string state = "") {
  // The arguments are spliced in as raw text, so the expected strings below can reuse the same
  // bytes and a number that is rounded or reformatted shows up as a mismatch.
  auto z = ZeltorError::Parse(std::string(R"({"classified_error":2042,"arguments":)") +
                              kExactArguments + R"(,"message":"Heater extruder not heating"})");
  EXPECT_TRUE(z) << z.error().Message();
  z->State = std::move(state);
  return *z;
}

TEST(ZeltorErrorTest, TextKeepsExactNumbers) {
  const ZeltorError z = SampleZeltor();
  // The empty state is left out of the text altogether; once set, it comes last, after the
  // message.
  EXPECT_EQ(z.Error(), std::string("ZELTOR_ERROR: {\"classified_error\":2042,\"arguments\":") +
                           kExactArguments + R"(,"message":"Heater extruder not heating"})");
  const ZeltorError with_state = SampleZeltor("shutdown");
  EXPECT_TRUE(with_state.Error().ends_with(R"(not heating","state":"shutdown"})")) << with_state.Error();

  // Arguments with no JSON form: the message alone.
  ZeltorError bad = z;
  bad.Arguments = common::RawJson{common::RawJson::Type::kNumber, false, "NaN", {}, {}};
  EXPECT_EQ(bad.Error(), "ZELTOR_ERROR: Heater extruder not heating");
}

TEST(ZeltorErrorTest, FoundThroughWrappingAndEnvelopes) {
  const common::Error plain = MakeZeltorError(SampleZeltor());
  EXPECT_TRUE(plain.Is(kZeltorError));
  // %w keeps the wrapped error as a cause, which is what lets the lookup reach it behind the new
  // text.
  const common::Error wrapped = common::Errorf("heating failed: %w", plain);
  // ASSERT ends the test here on a null result, because the next line dereferences it.
  ASSERT_NE(FindZeltorError(wrapped), nullptr);
  EXPECT_EQ(FindZeltorError(wrapped)->ClassifiedError, 2042);

  RequestError envelope{400, "m", {{28712, "/x"}}, std::make_shared<ZeltorError>(SampleZeltor())};
  const common::Error as_error = envelope.ToError();
  ASSERT_NE(FindZeltorError(as_error), nullptr);
  EXPECT_TRUE(as_error.Is(kZeltorError));  // the envelope unwraps to it
  EXPECT_EQ(FindZeltorError(common::Error("no")), nullptr);
}

TEST(RequestErrorTest, TextAndJson) {
  struct Case {
    const char* name;
    RequestError e;
    std::string text;
    std::string json;
  };
  // In the text only the first hop appears, as ":port/endpoint": port 28715 with "/a" gives
  // ":28715//a", the second slash being the endpoint's own. The JSON lists both hops, writes an
  // empty list as null, escapes angle brackets, and has a zeltor_error member only when the
  // pointer is set.
  const std::vector<Case> cases = {
      {"no hops", {500, "boom", {}, nullptr}, "[500 boom] ",
       R"({"initial_code":500,"message":"boom","callstack":null})"},
      {"two hops", {404, "gone <here>", {{28715, "/a"}, {28712, "/b"}}, nullptr},
       "[:28715//a 404 gone <here>] ",
       R"({"initial_code":404,"message":"gone \u003chere\u003e","callstack":[{"port":28715,"endpoint":"/a"},{"port":28712,"endpoint":"/b"}]})"},
      {"motion host", {400, "m", {}, std::make_shared<ZeltorError>(SampleZeltor("ready"))},
       "[400 m] ",
       std::string(R"({"initial_code":400,"message":"m","callstack":null,"zeltor_error":{"classified_error":2042,"arguments":)") +
           kExactArguments + R"(,"message":"Heater extruder not heating","state":"ready"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.Error(), c.text);
    EXPECT_EQ(c.e.ToError().Message(), c.text);
    EXPECT_EQ(c.e.JsonText(), c.json);

    // Decoding and encoding again must give identical bytes, so a null callstack, the escapes and
    // the long numbers all have to survive the round trip.
    RequestError back;
    ASSERT_TRUE(back.DecodeFrom(c.json));
    EXPECT_EQ(back.JsonText(), c.json);
  }
}

TEST(RequestErrorTest, DecodeKeepsAbsentMembersAndRejectsWrongShapes) {
  // Decoding goes over an already filled envelope: 503 stays because the body has no initial_code,
  // and the unknown "extra" member is ignored.
  RequestError e{503, "", {}, nullptr};
  ASSERT_TRUE(e.DecodeFrom(R"({"message":"only this","extra":[1,2]})"));
  EXPECT_EQ(e.InitialCode, 503);
  EXPECT_EQ(e.Message, "only this");

  for (const char* body : {"", "404 page not found", "[1]", "null", R"({"initial_code":"x"})",
                           R"({"callstack":{}})", R"({"message":5})",
                           R"({"zeltor_error":{"classified_error":"x"}})"}) {
    // A fresh envelope for each body shows that a refused decode leaves the earlier code and
    // message in place.
    RequestError untouched{418, "kept", {}, nullptr};
    EXPECT_FALSE(untouched.DecodeFrom(body)) << body;
    EXPECT_EQ(untouched.InitialCode, 418) << body;
    EXPECT_EQ(untouched.Message, "kept") << body;
  }
}

TEST(CastTest, AnyErrorBecomesAnEnvelope) {
  const RequestError inner{404, "no such job", {{28720, "/job"}}, nullptr};
  struct Case {
    const char* name;
    common::Error err;
    int code;
    std::string message;
    std::size_t hops;
    bool zeltor;
  };
  // An envelope found in the chain wins with its own code, message and hops, so the "lookup: "
  // prefix is dropped. A ZeltorError without an envelope becomes a 400 carrying its bare message,
  // and any other error here a 500 with its text.
  const std::vector<Case> cases = {
      {"envelope", inner.ToError(), 404, "no such job", 1, false},
      {"wrapped envelope", common::Errorf("lookup: %w", inner.ToError()), 404, "no such job", 1,
       false},
      {"motion host", MakeZeltorError(SampleZeltor()), 400, "Heater extruder not heating", 0, true},
      {"wrapped motion host", common::Errorf("x: %w", MakeZeltorError(SampleZeltor())), 400,
       "Heater extruder not heating", 0, true},
      {"plain", common::Error("disk full"), 500, "disk full", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestError got = CastToRequestError(c.err);
    EXPECT_EQ(got.InitialCode, c.code);
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Callstack.size(), c.hops);
    EXPECT_EQ(got.Zeltor != nullptr, c.zeltor);
  }
}

TEST(RaiseErrorTest, StatusAndBody) {
  const RequestError own{404, "no such job", {{28720, "/job"}}, nullptr};
  struct Case {
    const char* name;
    common::Error err;
    int status;
    std::string body;
  };
  // The reply status and the initial_code in the body may differ: the wrapped 404 goes out with
  // status 500, yet its body still says 404.
  const std::vector<Case> cases = {
      {"own envelope keeps its code", own.ToError(), 404, own.JsonText()},
      {"wrapped envelope goes out as 500", common::Errorf("x: %w", own.ToError()), 500,
       own.JsonText()},
      {"plain error", common::Error("boom"), 500,
       R"({"initial_code":500,"message":"boom","callstack":null})"},
      {"motion host error", MakeZeltorError(SampleZeltor()), 500,
       CastToRequestError(MakeZeltorError(SampleZeltor())).JsonText()},
      // A code that cannot carry an error reply would lose the body or read as success.
      {"relayed 204", RequestError{204, "empty", {{1, "/a"}}, nullptr}.ToError(), 500,
       RequestError{204, "empty", {{1, "/a"}}, nullptr}.JsonText()},
      {"code 200", RequestError{200, "odd", {}, nullptr}.ToError(), 500,
       R"({"initial_code":200,"message":"odd","callstack":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorReply reply = RaiseError(c.err);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  }
  // The same split for a bare ZeltorError: status 500 in the table above, 400 inside the body.
  EXPECT_NE(RaiseError(MakeZeltorError(SampleZeltor())).body.find(R"("initial_code":400)"),
            std::string::npos);
}

TEST(NotifiedErrorTest, MarksAndKeepsTheCause) {
  const common::Error inner = MakeZeltorError(SampleZeltor());
  const common::Error notified = MakeNotifiedError(inner);
  EXPECT_TRUE(IsNotified(notified));
  // The mark is found through further wrapping, while the inner error itself stays unmarked.
  EXPECT_TRUE(IsNotified(common::Errorf("playback: %w", notified)));
  EXPECT_FALSE(IsNotified(inner));
  // Marking adds nothing to the message, and the original remains reachable as the cause, so
  // FindZeltorError still works on the result.
  EXPECT_EQ(notified.Message(), inner.Message());
  ASSERT_NE(notified.Cause(), nullptr);
  EXPECT_NE(FindZeltorError(notified), nullptr);
}

}  // namespace
}  // namespace varnod::requests
