// Two more editors on the same protocol: a dotted IPv4 address edited octet by octet on
// the numeric keypad, and one choice of a list of texts.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/glimra/text.h"
#include "gui/widgets/input/input.h"
#include "gui/widgets/input/keypad.h"

namespace varnod::gui::widgets::input {

class InputIP : public editorWindow, public keypadInput {
 public:
  // The address is split at every "."; its first four parts (fewer if there are fewer)
  // become the octets, as they are. Octet 0 is selected, to be replaced by the next digit.
  void Request(const std::string& title, const std::string& address);
  void OnInputFinishCallback(std::function<void(const std::string&)> cb) { onInputFinishCallback_ = std::move(cb); }

  void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) override;
  void Update(double dt, glimra::Point2D size, const glimra::ElementList& children) override;

  void cancelInput() override { shouldCancel_ = true; }
  void clearValue() override;
  void eraseLastChar() override;
  void pushNumber(int digit) override;
  void nextOctet();
  void selectOctet(int i);
  void finalizeInput();

  const std::array<std::string, 4>& Octets() const { return octets_; }
  int SelectedOctet() const { return selectedOctet_; }
  const std::shared_ptr<glimra::Button>& AcceptButton() const { return acceptButton_; }
  const std::shared_ptr<glimra::Button>& OctetButton(int i) const { return octetButtons_[static_cast<std::size_t>(i)]; }

 private:
  void refresh();

  std::array<std::shared_ptr<glimra::Text>, 4> octetTexts_;
  std::array<std::shared_ptr<glimra::Button>, 4> octetButtons_;
  std::shared_ptr<glimra::Button> acceptButton_;
  std::array<std::string, 4> octets_;
  int selectedOctet_ = 0;
  bool shouldReplaceOctet_ = true;
  std::function<void(const std::string&)> onInputFinishCallback_;
};

class InputChoice : public editorWindow {
 public:
  void Request(const std::string& title, int current, std::vector<std::string> options);
  void OnInputFinishCallback(std::function<void(int)> cb) { onInputFinishCallback_ = std::move(cb); }
  int Value() const { return currentValue_; }

  void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) override;
  void Update(double dt, glimra::Point2D size, const glimra::ElementList& children) override;

  // An entry: it becomes current and is reported. The back key reports the current one:
  // leaving the choice always reports an index.
  void choose(int i);
  void back();
  const glimra::ElementPtr& List() const { return list_; }

 private:
  int currentValue_ = 0;
  glimra::ElementPtr list_;
  std::vector<std::string> options_;
  std::function<void(int)> onInputFinishCallback_;
};

}  // namespace varnod::gui::widgets::input
