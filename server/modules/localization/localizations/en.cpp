// The English record's fixed texts.
#include "server/modules/localization/localizations/localizations.h"

namespace varnod::modules::localization {

namespace {

// The braced return fills the fields by position, title first. The empty default serves pages that
// need no explanation, such as "Moving print head".
HintOrExplanation H(const char* title, const char* description = "") { return {title, description}; }
// There are no defaults here: a dialogue without a sub title has to pass "" for it, as the profile
// selection of LoadFilament does.
FullDialogue F(const char* title, const char* sub_title, const char* description) {
  return {title, sub_title, description};
}
// Cause comes before description. An entry with advice but no cause has to pass "" second, or its
// advice would land in the cause: L("Print finished", "", "Print time: {unparsed}").
LogBase L(const char* title, const char* cause = "", const char* description = "") {
  return {title, cause, description};
}

// The shared description of FEErr, FE0 and FE1; an edit here changes all three.
constexpr char kSupport[] = "Restart the printer. If the error repeats, send the error code and event log to technical support.";

// The nozzle service prepares with the load's words.
constexpr char kPreparingForLoad[] =
    "The nozzles are being brought to operating temperatures and coordinates are being determined for loading. Please "
    "wait.";

}  // namespace

// Starts from a default record and fills it group by group; a text that is not assigned keeps its
// default. Texts with %d, %s, %f or a name in braces are templates: they are stored as written and
// nothing is filled in here. Most groups are braced lists matched by position, so two strings of
// the same type that change places still compile and then appear under the wrong heading.
Localization BaseEN() {
  Localization r;
  r.LocaleName = kLocaleEN;
  r.MainWindow.OpenTaskSelector = "Print";
  // Five plain strings, told apart by nothing but their order.
  r.Dashboard = {"Material", "Services", "Settings", "Insert material", "Preheat"};
  // In the first two dialogues the sub title tells what is wrong with the file and the description
  // what to do about it. ClearPlatform has an instruction in both.
  r.TaskPreview.IncompleteFile = F("The file is incomplete", "The end of the file is missing",
                                   "The file may have been copied only in part. Save it on the drive again.");
  r.TaskPreview.OutdatedFormat = F("Outdated file format", "The file was prepared by an old slicer version",
                                   "Slice the model again with the current slicer version.");
  r.TaskPreview.ClearPlatform = F("Clear the print bed", "Remove the previous print",
                                  "Make sure the print bed is empty and clean before the print starts.");
  r.TaskPreview.GotItButtonLabel = "Got it";
  // The title asks the question, and the other two parts tell what a yes leads to: first what the
  // printer stops noticing, then what becomes of the print.
  r.Settings.FilamentPresenceOff =
      F("Turn off filament presence control?", "The printer will not notice when the material runs out",
        "A print that runs out of material continues without it and fails.");

  // A reference, so the assignments below fill r itself; a copy would be lost at the return.
  ServicesList& s = r.Services;
  // The pages follow the order of the work: choose profiles, prepare, insert, wait, finish. The %d
  // for the number stands in the titles of the last three pages and not in their descriptions, so
  // a change of wording has to keep it on that side.
  s.LoadFilament = {
      "Load Material",
      F("Select Profiles", "", "Make sure the material profiles match the filaments being loaded"),
      "Load",
      H("Preparing", kPreparingForLoad),
      H("Insert filament into channel %d",
        "Place the spool on the holder and push the plastic filament through the feed tube. Insert the filament into "
        "the print head until it stops and press “Continue”."),
      H("Material #%d is loading", "The printer is loading material into the feed channel. Please wait."),
      H("Material #%d is loaded", "Install the feed tube and press the \"Finish\" button")};
  // The manual page has its %d in the title, the automatic one in the description. Moving either
  // would leave a bare "%d" in one text and a number without a place in the other.
  s.UnloadFilament = {
      "Unload Material", "Select nozzles to unload material",
      H("Preparing",
        "The nozzles are being brought to operating temperatures and coordinates are being determined for unloading. "
        "Please wait."),
      H("Unload material #%d", "Pull the plastic filament out of the print head manually."),
      H("Automatic unloading", "Material %d is being unloaded by the motor. Please wait.")};
  // The hot unload is offered only in Russian.
  s.UnloadFilamentHot = {};
  // The valve comes off left side first and goes back on right side first, with the nozzle change
  // and the height check in between. The check has three outcomes: when one nozzle is higher the
  // text has the other one tightened and the check repeated, and when they are aligned the work
  // goes on to the valve. "%.2f" rounds to two decimals, so 0.126 reads "Height difference: 0.13".
  s.NozzleService = {
      "Nozzle Service",
      H("Preparing", kPreparingForLoad),
      H("Unscrew the left valve",
        "Using the screwdriver from the kit or a hex key, unscrew the 2 screws on the left wall of the print head. Be "
        "careful, the valve may be hot."),
      H("Moving print head"),
      H("Unscrew the right valve",
        "Using the screwdriver from the kit or a hex key, unscrew the 2 screws on the right wall of the print head and "
        "remove the valve completely. Be careful, it may be hot."),
      H("Replace the nozzle",
        "Using the special key from the kit, replace the nozzle. Screw in the new nozzle until it stops, but without "
        "excessive force."),
      "Switch Nozzles",
      H("Switching nozzles"),
      H("Checking height difference", "The height difference of the nozzles is being checked. Please wait."),
      "Height difference: %.2f",
      H("The left nozzle is higher",
        "The left nozzle is significantly higher. Tighten the right nozzle and press \"Continue\" — the height check "
        "will be performed again."),
      H("The right nozzle is higher",
        "The right nozzle is significantly higher. Tighten the left nozzle and press \"Continue\" — the height check "
        "will be performed again."),
      H("The nozzles are aligned",
        "The nozzles are installed correctly. Press \"Continue\" to begin installing the valve."),
      H("Screw on the right valve",
        "Using the screwdriver from the kit or a hex key, screw on the valve with two screws on the right wall of the "
        "print head. Be careful, the nozzles may be hot."),
      H("Screw on the left valve",
        "Using the screwdriver from the kit or a hex key, screw on the valve with two screws on the left wall of the "
        "print head. Be careful, the nozzles may be hot."),
      H("Select nozzle diameters", "Select the installed nozzle diameters."),
      "Finish"};
  // The first two texts are equal but fill two positions, so both have to stay. The %s takes the
  // name of an axis: with "X" the texts read "Adjust X-coordinate" and "X-Coordinate of the
  // cleaner". One template thus serves both axes, next to the separate pages for X and Y.
  s.CleanerPosition = {
      "Cleaner Point Setup", "Cleaner Point Setup",
      H("Preparing", "Coordinates are being determined for further setup. Please wait."),
      H("Adjust X", "Move the nozzle over the centre of the cleaner along X."),
      H("Adjust Y", "Move the nozzle over the centre of the cleaner along Y."),
      "Adjust %s-coordinate",
      "Use the step adjustment buttons and observe the position of the nozzle relative to the cleaner along the %s axis.",
      "%s-Coordinate of the cleaner", "Finish", "Adjust Y", "Back to X adjustment"};
  // The first page repeats the service's own title; they are two separate strings, and a new name
  // has to be given to both.
  s.CleanerPositionCheck = {
      "Cleaner Position Check", "Select a Cleaner",
      H("Cleaner Position Check", "The printer determines the test coordinates. Please wait."),
      H("Nozzle Above the Cleaner",
        "Check the nozzle position above the cleaner. Run the cleaner feed test to check the cleaning system.")};
  // Unlike the position check, the preparing page speaks of heating, because this test goes on to
  // feed material. The last page leaves the verdict to the user and names the remedy for an uneven
  // or absent filament.
  s.CleanerFeedTest = {
      "Cleaner Feed Test", "Select a Cleaner",
      H("Preparing",
        "The nozzle heats to its operating temperature. The printer then determines the test coordinates. Please "
        "wait."),
      H("Feeding Material",
        "The printer feeds material into the cleaner. Watch the plastic filament below the cleaner. If it does not "
        "feed, adjust the cleaner position."),
      H("Test Complete", "If the plastic filament below the cleaner is uneven or absent, adjust the cleaner position."),
      "Retry"};
  // Each wait for a point is followed by the fixator that holds it: first point and centre, second
  // and left, third and right. The order of the list is therefore the order of the work. Of the
  // closing texts, the failure message takes a reason for its %s, set on a line of its own by the
  // "\n" on both sides.
  s.BedLeveling = {
      "Bed Leveling",
      F("Bed Leveling", "Start",
        "For leveling, the nozzle and platform will be heated to operating temperatures in accordance with the selected "
        "profiles."),
      "Start",
      H("Preparing",
        "The nozzles and platform are being brought to operating temperatures and coordinates are being determined for "
        "leveling. Please wait."),
      H("Loosen all fixators",
        "Pull the left and right fixators on the front panel of the platform towards you. Turn the central fixator "
        "counterclockwise 1-2 turns. Then press \"Continue\"."),
      H("Fixating the first point", "The printer is fixating the position of the first point. Please wait."),
      H("Tighten the center fixator",
        "Rotate the central fixator on the front panel of the platform clockwise until it stops, but without excessive "
        "force. Then press \"Continue\"."),
      H("Fixating the second point", "The printer is fixating the position of the second point. Please wait."),
      H("Tighten the left fixator", "On the front panel of the platform. Then press \"Continue\"."),
      H("Fixating the third point", "The printer is fixating the position of the third point. Please wait."),
      H("Tighten the right fixator",
        "On the front panel of the platform. Bed leveling is complete. Press \"Finish\" to exit to the main menu."),
      "Repeat",
      "Finish",
      H("Measuring", "The printer is fixating the position of the corner points of the platform for further correction."),
      "Bed leveling is complete.\n\nPress \"Finish\" to exit to the main menu.",
      "The spread is within the normal range",
      "Failed to perform leveling.\n%s\nPress \"Finish\" to exit to the main menu.",
      "The spread is above the normal range"};
  // Both result pages take two numbers, X before Y. Plain "%f" writes six decimals, so an offset
  // of 0.25 reads "X: 0.250000". The second page is for an offset that is too large, and it still
  // leaves the choice to apply it.
  s.AutomaticNozzleCalibration = {
      "Automatic Nozzle Alignment",
      H("Start", "A small template will be printed for alignment. Make sure both nozzles are loaded with the same "
                 "material and that adhesive has been applied to the build plate. The operation will take 15–20 minutes."),
      H("Print Profiles", "Select the material profiles and speed modes for the template print. Both nozzles must be "
                          "loaded with the same material."),
      H("Printing Template", "The printer is printing the measurement template. Please wait."),
      H("Measuring", "The printer is measuring the printed templates. Please wait."),
      H("Finish", "The algorithm has determined the nozzle offset coordinates:\nX: %f\nY: %f\nDo you want to apply these settings?"),
      H("Suspicious Result",
        "The nozzle offset is too large:\nX: %f\nY: %f\nThe measurement is most likely wrong.\nApply anyway?"),
      "The current print head does not support automatic alignment."};
  // The two empty braces hold the places of the pages for X and Y. Without them "Set the %s
  // coordinate" and the texts after it would move up two positions.
  s.ManualNozzleOffsetCalibration = {"Nozzle Alignment Using a Template",
                                     // The procedure shows no page of its own for either axis.
                                     {}, {},
                                     "Set the %s coordinate",
                                     "Using the printed template, determine the required adjustment to align the nozzles along the %s axis. Then set this value using the step adjustment buttons.",
                                     "Alignment along %s", "Finish", "Adjust Y", "Back to X Adjustment"};
  // The two plain sentences between the pages tell why a print cannot start: nozzles of different
  // diameters, or no material in the nozzle that %d names.
  s.PrintOffsetTemplate = {"Print Alignment Template",
                           H("Start", "A template for manual nozzle alignment will be printed. Select the material profiles and speed modes. Make sure both nozzles are loaded with material."),
                           "Nozzles do not match. Both nozzles must have the same diameter to print the template.",
                           H("Printing the template", "Wait for the print to finish."),
                           "Load material to start the print. The filament presence control detected no material in nozzle %d."};
  // Some of these are beginnings to which a value is added: "Resulting value: k=" ends without a
  // space and "Profile: " with one, so the spaces at the ends matter. The sentence about the
  // written coefficient takes two strings, first the profile and then the nozzles. Since plain %s
  // is filled in order, a rewording has to name the profile first. The texts on copying are for a
  // standard profile, which cannot be written to.
  s.PressureAdvanceCompensation = {"Pressure Compensation Setup",
                                   H("Start", "A calibration template will be printed on the platform. Make sure the selected material profile is loaded into the nozzle."),
                                   H("Print the template", "Select the material profiles and speed modes."),
                                   H("Print the template", "The printer is printing the calibration template. Wait for the print to finish, then inspect the corners."),
                                   H("Select the best corner", "Select the corner without defects. Its number sets the pressure compensation coefficient."),
                                   "Selected corner",
                                   H("Finish", "The value will be written to the current profile when you press Finish."),
                                   "The profile is standard and cannot be changed. When you press Finish, you will copy the profile and apply the copy to the nozzles that use this profile.",
                                   "Resulting value: k=", "Profile: ",
                                   F("Standard profile", "The profile cannot be changed",
                                     "Copy the profile and apply the copy to the nozzles that use this profile."),
                                   H("Enter the profile name", "The profile copy will get the entered name."),
                                   "Done", "The profile is copied", "The coefficient is written to the profile %s. The profile is applied to the nozzles: %s.",
                                   "Copy", "Got it", "Error", "No material profile is assigned to nozzle %d. Select a profile and try again.",
                                   "Failed to copy the profile: %s", "Failed to write the profile: %s",
                                   "Failed to print the template: %s", "Enter a name without path separators and without a leading dot.",
                                   "A profile with this name already exists. Enter another name."};
  // Two neighbouring pages share the title "Print the template": the first is for choosing
  // profiles, the second for the wait. "Instructions" likewise appears twice because it fills two
  // positions. "Hz" stands apart from "Resulting value: ", so the number goes between them. The
  // height message takes the lower limit first: 5 and 60 give "Enter a height from 5.0 to 60.0
  // mm."
  s.ResonanceCompensation = {"Resonance Compensation Setup",
                             H("Start", "The printer will print a calibration template for resonance compensation setup."),
                             H("Print the template", "Select the material profiles and speed modes."),
                             H("Print the template", "The printer is printing the calibration template. Wait for the print to finish, then inspect the walls."),
                             "Measure the distance for %s", "Height to section", "mm", "Input", "Instructions",
                             "Instructions", "Measure the distance from the bed to the wall section with the best surface quality.",
                             H("Finish", "The printer applies the frequencies and the shaper type when you press Finish."),
                             "Resulting value: ", "Hz", "Shaper type: ", "Error",
                             "Failed to prepare the template: %s", "Failed to print the template: %s",
                             "Enter a height from %.1f to %.1f mm.", "Failed to apply the settings: %s",
                             "Failed to take the command queue back: %s", "Got it"};
  s.NozzlePress = {"Nozzle press", "Done", "Gap value",
                   H("Adjust the gap",
                     "Use the step adjustment buttons to set the gap between the platform and the nozzle. A larger gap "
                     "makes the press weaker, and vice versa.")};
  // The same word as the dashboard's last label, but a separate string: changing one leaves the
  // other.
  s.Preheat = {"Preheat"};
  // Many service pages quote "Continue" or "Finish" inside their sentences as plain text. A new
  // word for a button has to be carried into those sentences by hand.
  s.Common = {"Cancel", "Continue", "Finish", "Start", "Apply", "Confirm"};
  s.Groups = {H("Material Operations", "Load, unload and change materials."),
              H("Cleaner Setup", "Adjust the cleaner position and check the cleaning system."),
              H("Nozzle Alignment", "Align the nozzles with each other."),
              H("Diagnostics", "Checks of the printer's fans, lights and motors.")};

  // The entries below begin with M, W, E or FE, in step with the four level words that come first.
  // A number alone does not identify an entry: M109 and W109, or E0 and FE0, are different events.
  // Names in braces mark the places for an event's details.
  LoggerLocalization& g = r.Logger;
  g.Message = "Message";
  g.Warning = "Warning";
  g.Error = "Error";
  g.FatalError = "Fatal Error";
  // These four name no code and no detail, so they fit an event about which nothing more is known.
  // The two error levels add what to do next.
  g.MErr = L("Unknown message");
  g.WErr = L("Unknown warning");
  g.EErr = L("Unknown error", "", "Check the printer state and the event log. Send the error code and event log to technical support.");
  g.FEErr = L("Unknown error", "", kSupport);
  g.M0 = L("Printer starting");
  // The title is nothing but the placeholder, so the event's own text becomes the whole headline.
  g.M1 = L("{unparsed}");
  g.M20 = L("Print started: {unparsed}");
  // Word for word the same as M20. They are two entries, so a change to one does not reach the
  // other.
  g.M21 = L("Print started: {unparsed}");
  g.M26 = L("Hotswap");
  g.M32 = L("Paused");
  g.M35 = L("Print resumed");
  // M40, M41 and M42 differ in how the print ended; in all three {unparsed} stands for the print
  // time.
  g.M40 = L("Print finished", "", "Print time: {unparsed}");
  g.M41 = L("Print finished with an error", "", "Print time: {unparsed}");
  g.M42 = L("Print stopped", "", "Print time: {unparsed}");
  g.W14M = L("Cold zone temperature exceeded", "", "The print waits until the cold zone has cooled down. Check the chamber ventilation.");
  // In the four entries ending in N, {Component} is the nozzle and stands in both title and
  // description. With 1 this one reads "No material (nozzle 1)" and "Load material into nozzle 1
  // to continue."
  g.W20N = L("No material (nozzle {Component})", "", "Load material into nozzle {Component} to continue.");
  g.W26N = L("Filament Flow Control triggered on Nozzle {Component}", "",
             "Check that the material feeds freely into nozzle {Component}.");
  g.E20N = L("End-of-Filament triggered (Nozzle {Component})", "",
             "Load new material into nozzle {Component} and resume the print.");
  g.E26N = L("Filament stopped feeding (Nozzle {Component})", "",
             "Check the material path of nozzle {Component}, clear the jam and resume the print.");
  // Here the detail belongs to the cause, the second argument, and the description is left for the
  // advice. E600 is built the same way.
  g.E16M = L("Load cell calibration failed", "Load cell calibration stopped: {unparsed}",
             "Make sure nothing touches the print head and repeat the calibration.");
  // The steps depend on their order: the same file has to be on the new drive before it can be
  // selected to continue the print.
  g.E30 = L("Failed to read the file", "File: {file}",
            "Printing is paused. Check the USB drive and connect it again. If the drive is faulty, replace it and save "
            "the same file on the new drive. Then select the file to continue printing.");
  g.E52 = L("Printing Surface Control system triggered", "", "Check the print bed and the model, then resume or cancel the print.");
  g.E600 = L("Service operation failed", "The service operation stopped: {unparsed}",
             "Repeat the operation. If it fails again, send the event log to technical support.");
  g.E0 = L("Print error", "The print stopped: {AvailableErrDescription}",
           "Check the printer and the print file, then start the print again.");
  // Takes the same detail as E0 but ends in kSupport, where E0 lets the user check the printer and
  // start the print again.
  g.FE0 = L("Mechanics module error", "The mechanics module reported an error: {AvailableErrDescription}", kSupport);
  g.FE1 = L("Server error", "The server stopped: {PanicSummary}", kSupport);
  // From here to M8 the entries follow the import of settings. The file and directory names in
  // them are literal, so they stay as they are in a translation and change along with the real
  // names. The whole description is the event's detail.
  g.W1 = L("Failed to create import-queue", "", "{unparsed}");
  g.W2 = L("Failed to read settings_tlv.bin", "", "{unparsed}");
  g.W3 = L("Failed to parse settings_tlv.bin", "", "{unparsed}");
  g.M4 = L("Settings imported successfully", "", "{unparsed}");
  g.W5 = L("Failed to delete settings_tlv.bin after import", "", "{unparsed}");
  // A message and not a warning: having no file to import is not reported as a failure.
  g.M6 = L("settings_tlv.bin not found in import-queue");
  g.W7 = L("Failed to create imported_settings_ok", "", "{unparsed}");
  g.M8 = L("imported_settings_ok created");
  g.W101 = L("import-queue directory is not accessible", "", "{unparsed}");
  g.M102 = L("No .mrf files in import-queue");
  g.M103 = L("Profile import queue is empty");
  // W104 to W108 give each step of a profile's import its own title: read, convert, validate,
  // serialize, save. The title alone thus tells how far the profile came.
  g.W104 = L("Failed to read profile file", "", "{unparsed}");
  g.W105 = L("Failed to convert profile file", "", "{unparsed}");
  g.W106 = L("Profile failed validation", "", "{unparsed}");
  g.W107 = L("Failed to serialize profile", "", "{unparsed}");
  g.W108 = L("Failed to save profile", "", "{unparsed}");
  g.M109 = L("Profile import completed", "", "{unparsed}");
  // Shares its number with M109; the level and the words "with errors" tell the two outcomes
  // apart.
  g.W109 = L("Profile import completed with errors", "", "{unparsed}");
  g.M110 = L("Profiles reset", "", "{unparsed}");
  g.W111 = L("Failed to reset profiles", "", "{unparsed}");
  // Numbered like W2 and W3 but unrelated to them: M2 and M3 concern the event log, those two the
  // settings import. {events} is the number of events carried over and {file} the name of the
  // damaged log that was kept.
  g.M2 = L("Event log rebuilt", "",
           "The event log was damaged and has been made anew. Events carried over: {events}. The damaged log is kept "
           "as {file}.");
  // The same title as M2; the description adds that events after the damaged part of the journal
  // are lost.
  g.M3 = L("Event log rebuilt", "",
           "The event log was damaged and has been made anew. Events carried over: {events}. The events written after "
           "a damaged part of its journal are lost. The damaged log is kept as {file}.");
  g.W9 = L("Settings import failed", "", "{unparsed}");
  g.W10 = L("Settings imported in part", "", "{unparsed}");
  // Differs from M6: here the file exists but has nothing in it to import. The text needs no
  // detail, so it holds no placeholder.
  g.W11 = L("settings_tlv.bin holds no settings", "", "Nothing was imported; the stored settings are unchanged.");
  // E121 and E122 share a title, and the description tells how much was lost. With E121 an earlier
  // copy was found, {copy_time} says from when, and what changed after it is gone. With E122 there
  // was no sound copy, so everything is back at factory values.
  g.E121 = L("Settings file damaged", "",
             "The settings file was damaged and is kept as {file}. The settings came back from the copy made at an "
             "earlier start ({copy_time}). What was changed after it is lost, and so are the state of the last print, "
             "the mileage not yet counted and the key for other slicers. Check the calibration values.");
  g.E122 = L("Settings file damaged", "",
             "The settings file was damaged and is kept as {file}. No sound copy was found: every setting, every "
             "calibration and the state of the last print are back at their factory values. Calibrate the printer "
             "again.");
  // Here the file could not be opened at all, so {error} takes the place of {file}. The warning
  // looks ahead: changes made from now on do not outlast the next start.
  g.E123 = L("Settings cannot be saved", "",
             "The settings file cannot be opened ({error}). The printer runs on its factory settings, and changes are "
             "lost at the next start. If this repeats, contact technical support.");
  // The mildest case: the values listed in {keys} were reset, and the others are not mentioned.
  g.W124 = L("Damaged settings reset", "", "These settings could not be read and are back at their factory values: {keys}.");
  g.W125 = L("Old settings file not imported", "",
             "The old settings file could not be imported ({error}); the settings are unchanged. The file is kept as "
             "{file}.");
  // W125 means that nothing was taken over, this one that all but the values in {skipped} were.
  // Both name the kept file.
  g.W126 = L("Old settings imported in part", "",
             "These values of the old settings file could not be read and were not imported: {skipped}. The file is "
             "kept as {file}.");
  // The closing sentence matters here: the lists are gone, the job files are not. W128 covers the
  // case where part of the lists could still be read, with {lost} for the rest.
  g.E127 = L("Print lists damaged", "",
             "The print-list file was damaged and is kept as {file}. No print list could be read from it: the print "
             "lists start empty. The job files are still on the printer.");
  g.W128 = L("Print lists damaged in part", "",
             "These print lists or tasks could not be read and were left out: {lost}. The file as it was is kept as "
             "{file}.");
  // s and g refer into r and are not used beyond this point; the caller gets a record of its own.
  return r;
}

}  // namespace varnod::modules::localization
