# The tool head object, kept in a library of its own so that the planner above stays
# free of the microcontroller, kinematics and motion-queuing dependencies.
printer_library(NAME zelto_toolhead_object
  SOURCES toolhead.cpp
  DEPS zelto_toolhead zelto_kinematics zelto_motion_queuing zelto_mcu zelto_stepper zelto_reactor zelto_printer
       zelto_logging zelto_errors zelto_chelper zelto_gcode zelto_extras_statistics)

# The set-up of the tool head with its commands and standing objects.
printer_library(NAME zelto_toolhead_setup
  SOURCES toolhead_objects.cpp
  DEPS zelto_toolhead_object zelto_gcode zelto_printer zelto_errors zelto_logging)

printer_test(NAME zelto_toolhead_test
  SOURCES toolhead_test.cpp
  DEPS zelto_toolhead_object zelto_kinematics_none zelto_extruder zelto_motion_queuing)
