; words of other printers: a printer check, a bed levelling this printer does not run
; this way, and the tool-temperature form of G10; each is skipped and the print goes on
G92 X0 Y0 Z0 E0
G90
M83
M862.3 P "MK4"
G29
G1 Z0.3 F600
G1 X10 Y10 F6000
G1 X30 Y10 E1.0 F1800
G10
G1 X30 Y20 F6000
G11
G1 X10 Y20 E1.0 F1800
; the nozzle's standby and active temperatures: no retraction
G10 P0 S0 R0
G4 P3000
