// The texts of the service procedures: one record per procedure, the shared button
// labels and the procedure groups. Texts may hold printf conversions that the
// procedure fills ("%d" for a channel number).
#pragma once

#include <string>

#include "server/modules/localization/models/base.h"
#include "server/modules/localization/models/keyed_json.h"

namespace varnod::modules::localization {

struct LoadFilamentLocalization {
  std::string ServiceName;
  FullDialogue SelectProfiles;
  std::string StartServiceLabel;
  HintOrExplanation Preparing, InsertFilamentInPrintHead, PrinterIsInsertingPlastic, PlaceTubeBack;
  KEYED_JSON_RECORD(LoadFilamentLocalization, (ServiceName, "service_name"), (SelectProfiles, "select_profiles"),
                    (StartServiceLabel, "start_service_label"), (Preparing, "preparing"),
                    (InsertFilamentInPrintHead, "insert_filament_in_print_head"),
                    (PrinterIsInsertingPlastic, "printer_is_inserting_plastic"), (PlaceTubeBack, "place_tube_back"))
};

struct UnloadFilamentLocalization {
  std::string ServiceName, SelectNozzlesTitle;
  HintOrExplanation Preparing, EjectManually, IsCurrentlyEjecting;
  KEYED_JSON_RECORD(UnloadFilamentLocalization, (ServiceName, "service_name"),
                    (SelectNozzlesTitle, "select_nozzles_title"), (Preparing, "preparing"),
                    (EjectManually, "eject_manually"), (IsCurrentlyEjecting, "is_currently_ejecting"))
};

struct NozzleServiceLocalization {
  std::string ServiceName;
  HintOrExplanation Preparing, UnscrewLeftValve, MovingPrintHead, UnscrewRightValve, ReplaceNozzle;
  std::string SwitchNozzlesButtonLabel;
  HintOrExplanation SwitchingNozzles, CheckingHeightDifference;
  std::string HeightDifferenceResult;
  HintOrExplanation LeftNozzleHigher, RightNozzleHigher, NozzlesAligned, ScrewRightValve, ScrewLeftValve,
      SelectNozzleDiameters;
  std::string FinishButtonLabel;
  KEYED_JSON_RECORD(NozzleServiceLocalization, (ServiceName, "service_name"), (Preparing, "preparing"),
                    (UnscrewLeftValve, "unscrew_left_valve"), (MovingPrintHead, "moving_print_head"),
                    (UnscrewRightValve, "unscrew_right_valve"), (ReplaceNozzle, "replace_nozzle"),
                    (SwitchNozzlesButtonLabel, "switch_nozzles_button_label"), (SwitchingNozzles, "switching_nozzles"),
                    (CheckingHeightDifference, "checking_height_difference"),
                    (HeightDifferenceResult, "height_difference_result"), (LeftNozzleHigher, "left_nozzle_higher"),
                    (RightNozzleHigher, "right_nozzle_higher"), (NozzlesAligned, "nozzles_aligned"),
                    (ScrewRightValve, "screw_right_valve"), (ScrewLeftValve, "screw_left_valve"),
                    (SelectNozzleDiameters, "select_nozzle_diameters"), (FinishButtonLabel, "finish_button_label"))
};

struct CleanerPositionLocalization {
  std::string ServiceName, SelectCleanerTitle;
  HintOrExplanation Preparing, AdjustX, AdjustY;
  std::string AdjustAxisTitle, AdjustAxisDescription, AxisCoordinateTitle, FinishButtonLabel, AdjustYButtonLabel,
      BackToXButtonLabel;
  KEYED_JSON_RECORD(CleanerPositionLocalization, (ServiceName, "service_name"),
                    (SelectCleanerTitle, "select_cleaner_title"), (Preparing, "preparing"), (AdjustX, "adjust_x"),
                    (AdjustY, "adjust_y"), (AdjustAxisTitle, "adjust_axis_title"),
                    (AdjustAxisDescription, "adjust_axis_description"), (AxisCoordinateTitle, "axis_coordinate_title"),
                    (FinishButtonLabel, "finish_button_label"), (AdjustYButtonLabel, "adjust_y_button_label"),
                    (BackToXButtonLabel, "back_to_x_button_label"))
};

struct CleanerPositionCheckLocalization {
  std::string ServiceName, SelectCleanerTitle;
  HintOrExplanation Checking, Complete;
  KEYED_JSON_RECORD(CleanerPositionCheckLocalization, (ServiceName, "service_name"),
                    (SelectCleanerTitle, "select_cleaner_title"), (Checking, "checking"), (Complete, "complete"))
};

struct CleanerFeedTestLocalization {
  std::string ServiceName, SelectCleanerTitle;
  HintOrExplanation Preparing, Feeding, Complete;
  std::string RetryButtonLabel;
  KEYED_JSON_RECORD(CleanerFeedTestLocalization, (ServiceName, "service_name"),
                    (SelectCleanerTitle, "select_cleaner_title"), (Preparing, "preparing"), (Feeding, "feeding"),
                    (Complete, "complete"), (RetryButtonLabel, "retry_button_label"))
};

struct BedLevelingLocalization {
  std::string ServiceName;
  FullDialogue StartPrompt;
  std::string StartButtonLabel;
  HintOrExplanation Preparing, LoosenFixators, FixatingFirstPoint, TightenCenterFixator, FixatingSecondPoint,
      TightenLeftFixator, FixatingThirdPoint, TightenRightFixator;
  std::string RepeatButtonLabel, FinishButtonLabel;
  HintOrExplanation Measuring;
  std::string SuccessMessage, SuccessTitle, FailureMessage, FailureTitle;
  JSON_RECORD(BedLevelingLocalization, ServiceName, StartPrompt, StartButtonLabel, Preparing, LoosenFixators,
              FixatingFirstPoint, TightenCenterFixator, FixatingSecondPoint, TightenLeftFixator, FixatingThirdPoint,
              TightenRightFixator, RepeatButtonLabel, FinishButtonLabel, Measuring, SuccessMessage, SuccessTitle,
              FailureMessage, FailureTitle)
};

struct AutomaticNozzleCalibration {
  std::string ServiceName;
  HintOrExplanation StartPrompt, SelectProfiles, PrintingPleaseWait, MeasuringPleaseWait, FinishPrompt,
      ImplausibleOffsetPrompt;
  std::string ErrorDoesntSupportCalibration;
  JSON_RECORD(AutomaticNozzleCalibration, ServiceName, StartPrompt, SelectProfiles, PrintingPleaseWait,
              MeasuringPleaseWait, FinishPrompt, ImplausibleOffsetPrompt, ErrorDoesntSupportCalibration)
};

struct ManualNozzleOffsetCalibration {
  std::string ServiceName;
  HintOrExplanation AdjustX, AdjustY;
  std::string AdjustAxisTitle, AdjustAxisDescription, AxisCoordinateTitle, FinishButtonLabel, AdjustYButtonLabel,
      BackToXButtonLabel;
  KEYED_JSON_RECORD(ManualNozzleOffsetCalibration, (ServiceName, "service_name"), (AdjustX, "adjust_x"),
                    (AdjustY, "adjust_y"), (AdjustAxisTitle, "adjust_axis_title"),
                    (AdjustAxisDescription, "adjust_axis_description"), (AxisCoordinateTitle, "axis_coordinate_title"),
                    (FinishButtonLabel, "finish_button_label"), (AdjustYButtonLabel, "adjust_y_button_label"),
                    (BackToXButtonLabel, "back_to_x_button_label"))
};

struct PrintOffsetTemplate {
  std::string ServiceName;
  HintOrExplanation StartPrompt;
  std::string ErrorNozzlesMismatch;
  HintOrExplanation Printing;
  std::string ErrorNoFilament;
  KEYED_JSON_RECORD(PrintOffsetTemplate, (ServiceName, "service_name"), (StartPrompt, "start_prompt"),
                    (ErrorNozzlesMismatch, "error_nozzles_mismatch"), (Printing, "printing"),
                    (ErrorNoFilament, "error_no_filament"))
};

struct PressureAdvanceCompensation {
  std::string ServiceName;
  HintOrExplanation StartPrompt, ProfilesPrompt, Printing, SelectCornerPrompt;
  std::string CornerValueLabel;
  HintOrExplanation Completion;
  std::string CompletionBuiltIn, ValueLabel, ProfileLabel;
  FullDialogue BuiltInProfileNotify;
  HintOrExplanation CopyNamePrompt;
  std::string CopyDoneTitle, CopyDoneSubtitle, CopyDoneDescription, CopyButtonLabel, NotifyButtonLabel,
      ErrorNotifyTitle, ErrorNoMaterial, ErrorCopyProfile, ErrorWriteProfile, ErrorPrintFailed, ErrorInvalidName,
      ErrorNameTaken;
  KEYED_JSON_RECORD(PressureAdvanceCompensation, (ServiceName, "service_name"), (StartPrompt, "start_prompt"),
                    (ProfilesPrompt, "profiles_prompt"), (Printing, "printing"),
                    (SelectCornerPrompt, "select_corner_prompt"), (CornerValueLabel, "corner_value_label"),
                    (Completion, "completion"), (CompletionBuiltIn, "completion_built_in"), (ValueLabel, "value_label"),
                    (ProfileLabel, "profile_label"), (BuiltInProfileNotify, "built_in_profile_notify"),
                    (CopyNamePrompt, "copy_name_prompt"), (CopyDoneTitle, "copy_done_title"),
                    (CopyDoneSubtitle, "copy_done_subtitle"), (CopyDoneDescription, "copy_done_description"),
                    (CopyButtonLabel, "copy_button_label"), (NotifyButtonLabel, "notify_button_label"),
                    (ErrorNotifyTitle, "error_notify_title"), (ErrorNoMaterial, "error_no_material"),
                    (ErrorCopyProfile, "error_copy_profile"), (ErrorWriteProfile, "error_write_profile"),
                    (ErrorPrintFailed, "error_print_failed"), (ErrorInvalidName, "error_invalid_name"),
                    (ErrorNameTaken, "error_name_taken"))
};

struct ResonanceCompensation {
  std::string ServiceName;
  HintOrExplanation StartPrompt, ProfilesPrompt, Printing;
  std::string MeasureAxisTitle, HeightLabel, HeightUnit, InputButtonLabel, InstructionButtonLabel, InstructionTitle,
      InstructionDescription;
  HintOrExplanation Completion;
  std::string ValueLabel, FrequencyUnit, TypeLabel, ErrorNotifyTitle, ErrorTemplate, ErrorPrintFailed,
      ErrorHeightRange, ErrorApply, ErrorQueue, NotifyButtonLabel;
  KEYED_JSON_RECORD(ResonanceCompensation, (ServiceName, "service_name"), (StartPrompt, "start_prompt"),
                    (ProfilesPrompt, "profiles_prompt"), (Printing, "printing"),
                    (MeasureAxisTitle, "measure_axis_title"), (HeightLabel, "height_label"),
                    (HeightUnit, "height_unit"), (InputButtonLabel, "input_button_label"),
                    (InstructionButtonLabel, "instruction_button_label"), (InstructionTitle, "instruction_title"),
                    (InstructionDescription, "instruction_description"), (Completion, "completion"),
                    (ValueLabel, "value_label"), (FrequencyUnit, "frequency_unit"), (TypeLabel, "type_label"),
                    (ErrorNotifyTitle, "error_notify_title"), (ErrorTemplate, "error_template"),
                    (ErrorPrintFailed, "error_print_failed"), (ErrorHeightRange, "error_height_range"),
                    (ErrorApply, "error_apply"), (ErrorQueue, "error_queue"),
                    (NotifyButtonLabel, "notify_button_label"))
};

struct NozzlePress {
  std::string ButtonLabel, DoneButtonLabel, GapTitle;
  HintOrExplanation Adjust;
  KEYED_JSON_RECORD(NozzlePress, (ButtonLabel, "button_label"), (DoneButtonLabel, "done_button_label"),
                    (GapTitle, "gap_title"), (Adjust, "adjust"))
};

struct Preheat {
  std::string ServiceName;
  JSON_RECORD(Preheat, ServiceName)
};

struct Common {
  std::string CancelButtonLabel, ContinueButtonLabel, FinishButtonLabel, StartButtonLabel, ApplyButtonLabel,
      ConfirmButtonLabel;
  KEYED_JSON_RECORD(Common, (CancelButtonLabel, "cancel_button_label"), (ContinueButtonLabel, "continue_button_label"),
                    (FinishButtonLabel, "finish_button_label"), (StartButtonLabel, "start_button_label"),
                    (ApplyButtonLabel, "save_button_label"), (ConfirmButtonLabel, "confirm_button_label"))
};

// The keys are the services module's group ids.
struct Groups {
  HintOrExplanation MaterialOperations, CleanerSetup, NozzleOffsetCalibration, Diagnostic;
  KEYED_JSON_RECORD(Groups, (MaterialOperations, "2material_operations"), (CleanerSetup, "3cleaner_setup"),
                    (NozzleOffsetCalibration, "nozzle_offset_calibration"), (Diagnostic, "1diagnostic"))
};

struct ServicesList {
  LoadFilamentLocalization LoadFilament;
  UnloadFilamentLocalization UnloadFilament, UnloadFilamentHot;
  NozzleServiceLocalization NozzleService;
  CleanerPositionLocalization CleanerPosition;
  CleanerPositionCheckLocalization CleanerPositionCheck;
  CleanerFeedTestLocalization CleanerFeedTest;
  BedLevelingLocalization BedLeveling;
  struct AutomaticNozzleCalibration AutomaticNozzleCalibration;
  struct ManualNozzleOffsetCalibration ManualNozzleOffsetCalibration;
  struct PrintOffsetTemplate PrintOffsetTemplate;
  struct PressureAdvanceCompensation PressureAdvanceCompensation;
  struct ResonanceCompensation ResonanceCompensation;
  struct NozzlePress NozzlePress;
  struct Preheat Preheat;
  struct Common Common;
  struct Groups Groups;
  KEYED_JSON_RECORD(ServicesList, (LoadFilament, "load_filament"), (UnloadFilament, "unload_filament"),
                    (UnloadFilamentHot, "unload_filament_hot"), (NozzleService, "nozzle_service"),
                    (CleanerPosition, "cleaner_position"), (CleanerPositionCheck, "cleaner_position_check"),
                    (CleanerFeedTest, "cleaner_feed_test"), (BedLeveling, "bed_leveling"),
                    (AutomaticNozzleCalibration, "automatic_nozzle_calibration"),
                    (ManualNozzleOffsetCalibration, "manual_nozzle_offset_calibration"),
                    (PrintOffsetTemplate, "print_offset_template"),
                    (PressureAdvanceCompensation, "pressure_advance_compensation"),
                    (ResonanceCompensation, "resonance_compensation"), (NozzlePress, "nozzle_press"),
                    (Preheat, "Preheat"), (Common, "common"), (Groups, "groups"))
};

}  // namespace varnod::modules::localization
