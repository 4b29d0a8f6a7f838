// The command table: each command code and the handler that answers it. The command
// server builds it once when it starts; a code without an entry is answered with
// result 15 (unsupported command).
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

protocol::HandlerTable MeridanConnect::handlers() {
  using protocol::Command;
  using Method = common::Result<protocol::Bytes> (MeridanConnect::*)(protocol::ByteView);
  const std::pair<Command, Method> entries[] = {
      {Command::kGetPrinterState, &MeridanConnect::handleGetPrinterState},
      {Command::kGetPrintLists, &MeridanConnect::handleGetListOfPrintLists},
      {Command::kGetPrintListStates, &MeridanConnect::handleGetPrintListsState},
      {Command::kSetActivePrintList, &MeridanConnect::handleSetActivePrintList},
      {Command::kDeleteTask, &MeridanConnect::handlePrintListDeleteTask},
      {Command::kInsertTask, &MeridanConnect::handlePrintListInsertTask},
      {Command::kStartTask, &MeridanConnect::handlePrintListStartTask},
      {Command::kPause, &MeridanConnect::handlePause},
      {Command::kStop, &MeridanConnect::handleStop},
      {Command::kResume, &MeridanConnect::handleResume},
      {Command::kStatus, &MeridanConnect::handleGetPrinterStatus},
      {Command::kChangePrinterName, &MeridanConnect::handleChangeName},
      {Command::kStartSearch, &MeridanConnect::handleSearchStart},
      {Command::kStopSearch, &MeridanConnect::handleSearchStop},
      {Command::kChangeTaskQuantity, &MeridanConnect::handlePrintItemQtyChange},
      {Command::kGetActivePrintListTasks, &MeridanConnect::handleGetActivePrintListTasks},
      {Command::kGetActivePrintList, &MeridanConnect::handleGetActivePrintList},
      {Command::kGetFreeSpace, &MeridanConnect::handleGetFreeSpaceOnUSBDrive},
      {Command::kDeletePrintList, &MeridanConnect::handlePrintListDeleteList},
      {Command::kRenameTask, &MeridanConnect::handlePrintTaskRename},
      {Command::kRenamePrintList, &MeridanConnect::handlePrintListRename},
      {Command::kResetPrintList, &MeridanConnect::handlePrintListReset},
      {Command::kInsertTaskIntoPrintList, &MeridanConnect::handlePrintListInsertTaskEx},
      {Command::kSetPrintParameters, &MeridanConnect::handlePrintListPrintParamsSet},
      {Command::kManagePreheat, &MeridanConnect::handleManagePreheat},
      {Command::kGetMaterialProfiles, &MeridanConnect::handleGetListOfProfiles},
      {Command::kExportMaterialProfile, &MeridanConnect::handleExportProfile},
      {Command::kDeleteMaterialProfile, &MeridanConnect::handleDeleteProfile},
      {Command::kGetMaterialProfile, &MeridanConnect::handleGetProfileByGuid},
      {Command::kCleanFilesystem, &MeridanConnect::handleCleanFS},
      {Command::kRenameMaterialProfile, &MeridanConnect::handleRenameProfile},
      {Command::kGetEventLog, &MeridanConnect::handleGetEventLog},
  };
  protocol::HandlerTable table;
  for (const auto& [code, method] : entries) {
    table.emplace(code, [this, method](protocol::ByteView packet) { return (this->*method)(packet); });
  }
  return table;
}

}  // namespace varnod::modules::meridan_connect
