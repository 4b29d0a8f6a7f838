#include "server/modules/printlist/module/printlist.h"

#include <filesystem>

#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"

namespace varnod::modules::printlist {

namespace {

common::Error Refusal(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

// The body as the record; nullopt (and the 400 answered) when it does not decode.
template <typename T>
std::optional<T> Bind(webengine::Context& c) {
  const common::Json j = common::JsonParseOrDiscarded(c.Body());
  if (!j.is_object()) {
    c.Error(Refusal(400, "invalid payload"));
    return std::nullopt;
  }
  try {
    return j.get<T>();
  } catch (const std::exception&) {
    c.Error(Refusal(400, "invalid payload"));
    return std::nullopt;
  }
}

// A refused task path is the caller's fault; the others are the module's.
void Answer(webengine::Context& c, const common::Status& st) {
  if (!st) {
    if (st.error().Is(kPathRefused) || st.error().Is(pathutil::kPathHasNul)) return c.Error(Refusal(400, st.error().Message()));
    return c.Error(Refusal(500, st.error().Message()));
  }
  c.Status(200);
}

template <typename T>
void AnswerValue(webengine::Context& c, const common::Result<T>& r) {
  if (!r) return c.Error(Refusal(500, r.error().Message()));
  c.JSON(200, common::Json(*r));
}

}  // namespace

void PrintListModule::Start(int port, env::Environment env) {
  env_ = std::move(env);
  repo_.emplace((std::filesystem::path(env_.Storage.PersistantPath) / kIndexName).string(), tasksDir_,
                pathutil::DravserverPathUtil(env_));
  engine_ = webengine::NewModuleEngine(kModuleName);
  Register();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kModuleName) + ": " + st.error().Message());
  }
}

void PrintListModule::Register() {
  using webengine::Context;
  using webengine::Docs;
  webengine::RouteGroup r = engine_.docs->Routes();
  r.GET("/get_all_printlists", [this](Context& c) { AnswerValue(c, repo_->GetAllPrintLists()); },
        Docs::Doc("all print lists", {{200, "[]PrintList"}}));
  r.POST("/get_printlist", [this](Context& c) {
    if (auto req = Bind<GetPrintList>(c)) AnswerValue(c, repo_->GetPrintList(req->id));
  }, Docs::Doc("one print list; body GetPrintListRequest", {{200, "PrintList"}}));
  r.PUT("/create_printlist", [this](Context& c) {
    if (auto req = Bind<PrintList>(c)) Answer(c, repo_->CreatePrintList(*req));
  }, Docs::Doc("create a print list; body PrintList", {{200, ""}}));
  r.PUT("/update_printlist", [this](Context& c) {
    if (auto req = Bind<PrintList>(c)) Answer(c, repo_->UpdatePrintList(*req));
  }, Docs::Doc("replace a print list's name and tasks; body PrintList", {{200, ""}}));
  r.DELETE("/delete_printlist", [this](Context& c) {
    if (auto req = Bind<DeletePrintListRequest>(c)) Answer(c, repo_->DeletePrintList(req->id));
  }, Docs::Doc("delete a print list; body DeletePrintListRequest", {{200, ""}}));
  r.PUT("/add_task", [this](Context& c) {
    if (auto req = Bind<TaskRequest>(c)) Answer(c, repo_->AddTask(req->print_list_id, req->task));
  }, Docs::Doc("add a task; body AddTaskRequest", {{200, ""}}));
  r.POST("/get_task", [this](Context& c) {
    if (auto req = Bind<TaskRef>(c)) AnswerValue(c, repo_->GetTask(req->print_list_id, req->task_uid));
  }, Docs::Doc("one task; body GetTaskRequest", {{200, "Task"}}));
  r.PATCH("/increment_task_counter", [this](Context& c) {
    if (auto req = Bind<TaskRef>(c)) Answer(c, repo_->IncrementCompletedTaskCounter(req->print_list_id, req->task_uid));
  }, Docs::Doc("count one printed copy; body IncrementTaskCounterRequest", {{200, ""}}));
  r.PUT("/update_task", [this](Context& c) {
    if (auto req = Bind<TaskRequest>(c)) Answer(c, repo_->UpdateTask(req->print_list_id, req->task));
  }, Docs::Doc("replace a task; body UpdateTaskRequest", {{200, ""}}));
  r.DELETE("/delete_task", [this](Context& c) {
    if (auto req = Bind<TaskRef>(c)) Answer(c, repo_->DeleteTask(req->print_list_id, req->task_uid));
  }, Docs::Doc("delete a task; body DeleteTaskRequest", {{200, ""}}));
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<PrintListModule>(); }

}  // namespace varnod::modules::printlist
