/*
 * Exercises the small web layer beneath the handlers: header lists, the choice of exception
 * handler, the middleware chain and the router. A handler is registered either in the chain, where
 * its answer travels back through the middleware, or outside it, where the middleware sees the
 * exception instead. Handlers are first asked directly and then through an application, so both
 * the choice and its place in the request path are covered. Cancellation and thrown values that
 * are not exceptions pass through unanswered.
 */
#include "halvane/server/web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "halvane/async/async.h"
#include "halvane/error_types.h"

namespace {

using halvane::server::Application;
using halvane::server::ExceptionHandlers;
using halvane::server::HeaderList;
using halvane::server::HttpException;
using halvane::server::Middleware;
using halvane::server::Next;
using halvane::server::Placement;
using halvane::server::Request;
using halvane::server::Response;

Response text(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Request request(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// The list may hold the same name twice. Finding returns the first match; setting changes the
// first match in place, keeps its spelling and removes later ones, so "a" and "b" become a single
// "c". A name that is not there is added at the end.
TEST(WebLayer, HeadersAreFoundAndSetWithoutRegardToCase) {
  HeaderList headers{{"X-Request-Id", "a"}, {"Accept", "x"}, {"x-request-id", "b"}};
  EXPECT_EQ(halvane::server::find_header(headers, "x-REQUEST-id"), "a");
  EXPECT_EQ(halvane::server::find_header(headers, "Missing"), std::nullopt);
  halvane::server::set_header(headers, "X-REQUEST-ID", "c");
  EXPECT_EQ(headers, (HeaderList{{"X-Request-Id", "c"}, {"Accept", "x"}}));
  halvane::server::set_header(headers, "Retry-After", "2");
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Retry-After", "2"}));
}

// Classes chosen so that registration order and nearness disagree.
struct Base : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Derived : Base {
  using Base::Base;
};
// Has no handler of its own in the test, so the one for Derived has to answer: it is nearer than
// Base and std::exception.
struct MoreDerived : Derived {
  using Derived::Derived;
};

// The most general class is registered first. If the first match won, each answer in the chain
// would be "any".
TEST(WebLayer, TheNearestRegisteredClassAnswers) {
  ExceptionHandlers handlers;
  handlers.add<std::exception>(Placement::in_chain, [](Request&, const std::exception&) { return text("any"); });
  handlers.add<Base>(Placement::in_chain, [](Request&, const Base&) { return text("base"); });
  // Returns the exception's own text, which shows that the handler receives the thrown object and
  // not only its type.
  handlers.add<Derived>(Placement::in_chain, [](Request&, const Derived& e) { return text(e.what()); });
  handlers.add<std::logic_error>(Placement::outside_chain,
                                 [](Request&, const std::logic_error&) { return text("outside"); });

  Request r = request("GET", "/");
  // Takes the error by value with its exact type, because make_exception_ptr copies by static
  // type; through a base reference the derived part would be lost. An empty result, meaning that
  // no handler applied, is turned into "(none)".
  auto answer = [&](auto error, Placement where = Placement::in_chain) -> std::string {
    auto got = handlers.answer(where, r, std::make_exception_ptr(error));
    return got ? got->body : "(none)";
  };
  EXPECT_EQ(answer(std::runtime_error("x")), "any");
  EXPECT_EQ(answer(Base("x")), "base");
  EXPECT_EQ(answer(Derived("derived")), "derived");
  EXPECT_EQ(answer(MoreDerived("more")), "more");
  EXPECT_EQ(answer(std::logic_error("x")), "any");  // the outside handler is not asked in the chain
  EXPECT_EQ(answer(std::logic_error("x"), Placement::outside_chain), "outside");
  EXPECT_EQ(answer(std::runtime_error("x"), Placement::outside_chain), "(none)");
}

// Even a handler for std::exception must not answer these. The original exception comes out of
// answer() again, with its type intact.
TEST(WebLayer, CancellationAndForeignThrowsAreNeverAnswered) {
  ExceptionHandlers handlers;
  handlers.add<std::exception>(Placement::in_chain, [](Request&, const std::exception&) { return text("any"); });
  Request r = request("GET", "/");
  EXPECT_THROW(handlers.answer(Placement::in_chain, r, std::make_exception_ptr(halvane::async::Cancelled{})),
               halvane::async::Cancelled);
  EXPECT_THROW(handlers.answer(Placement::in_chain, r, std::make_exception_ptr(42)), int);

  // The same rule through a whole application, with the catch-all placed outside the chain, the
  // last place where a cancellation could be turned into an answer.
  Application app;
  app.exception_handlers().add<std::exception>(Placement::outside_chain,
                                               [](Request&, const std::exception&) { return text("any"); });
  app.router().add("GET", "/cancelled", [](Request&) -> Response { throw halvane::async::Cancelled{}; });
  Request cancelled = request("GET", "/cancelled");
  EXPECT_THROW(app.handle(cancelled), halvane::async::Cancelled);
}

// Records the order in which middleware sees the request and the answer.
struct Recorder : Middleware {
  // Keeps a reference to the trace, which therefore has to outlive the recorder. The test declares
  // it before the application for that reason.
  Recorder(std::string name, std::vector<std::string>& trace) : name(std::move(name)), trace(trace) {}
  Response dispatch(Request& request, const Next& call_next) override {
    trace.push_back(name + " in");
    // Tells the two ways back apart: a response gives "out" with its status, an exception gives
    // "raised". The bare throw passes on the same exception, so recording does not change which
    // handler is chosen.
    try {
      Response response = call_next(request);
      trace.push_back(name + " out " + std::to_string(response.status));
      return response;
    } catch (const std::exception&) {
      trace.push_back(name + " raised");
      throw;
    }
  }
  std::string name;
  std::vector<std::string>& trace;
};

TEST(WebLayer, InChainAnswersPassBackThroughMiddlewareAndOutsideAnswersDoNot) {
  std::vector<std::string> trace;
  Application app;
  // The middleware added first is outermost: it sees the request first and the answer last.
  app.add_middleware(std::make_shared<Recorder>("outer", trace));
  app.add_middleware(std::make_shared<Recorder>("inner", trace));
  app.exception_handlers().add<std::invalid_argument>(
      Placement::in_chain, [](Request&, const std::invalid_argument&) { return text("bad", 400); });
  app.exception_handlers().add<std::exception>(Placement::outside_chain,
                                               [](Request&, const std::exception&) { return text("oops", 500); });
  app.router().add("GET", "/ok", [](Request&) { return text("ok"); });
  app.router().add("GET", "/bad", [](Request&) -> Response { throw std::invalid_argument("x"); });
  app.router().add("GET", "/boom", [](Request&) -> Response { throw std::runtime_error("x"); });

  Request ok = request("GET", "/ok");
  EXPECT_EQ(app.handle(ok).body, "ok");
  Request bad = request("GET", "/bad");
  EXPECT_EQ(app.handle(bad).status, 400);
  Request boom = request("GET", "/boom");
  EXPECT_EQ(app.handle(boom).status, 500);
  // For /bad both recorders see a 400 response, as the handler answered within the chain. For
  // /boom both see only the exception, although the caller still gets a 500, because that answer
  // is made outside them.
  EXPECT_THAT(trace, testing::ElementsAre("outer in", "inner in", "inner out 200", "outer out 200",  //
                                          "outer in", "inner in", "inner out 400", "outer out 400",  //
                                          "outer in", "inner in", "inner raised", "outer raised"));
  EXPECT_EQ(boom.app, ok.app);  // every request sees the one application state
}

// No exception handlers are installed, so the router's refusals leave handle() as HttpException
// and can be examined directly.
TEST(WebLayer, RouterMatchesPatternsAndRefusesWithHttpErrors) {
  Application app;
  app.router().add("GET", "/invite/{token}/accept", [](Request& r) { return text(r.path_params.at("token")); });
  app.router().add("POST", "/items", [](Request&) { return text("made", 201); });

  Request accept = request("GET", "/invite/abc/accept");
  EXPECT_EQ(app.handle(accept).body, "abc");
  // The router writes to the caller's request: it keeps the pattern that matched, not the path
  // that was sent.
  EXPECT_EQ(accept.route, "/invite/{token}/accept");

  struct Case {
    const char* method;
    const char* path;
    int status;
    HeaderList headers;
  };
  // A placeholder does not match an empty segment, and a path with fewer segments does not match
  // either. If the path exists but the method does not, the refusal is 405 and names the permitted
  // method in Allow.
  const Case refusals[] = {
      {"GET", "/invite//accept", 404, {}},
      {"GET", "/invite/abc", 404, {}},
      {"GET", "/nowhere", 404, {}},
      {"GET", "/items", 405, {{"Allow", "POST"}}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    Request r = request(c.method, c.path);
    try {
      app.handle(r);
      // Reached only if no exception was thrown; without it a request that was wrongly answered
      // would pass unnoticed.
      ADD_FAILURE() << "answered";
    } catch (const HttpException& e) {
      EXPECT_EQ(e.status_code, c.status);
      EXPECT_EQ(e.headers, c.headers);
      // Stays unset even for the 405, where a pattern did match the path.
      EXPECT_EQ(r.route, std::nullopt);
    }
  }
}

}  // namespace
