; an arc whose radius cannot reach its end: the printer refuses it, and the print ends there
G92 X0 Y0 Z0 E0
G90
M83
G1 Z0.3 F600
G1 X10 Y10 F6000
G1 X30 Y10 E1.0 F1800
G2 X60 Y10 R5 E1.0 F1800
G1 X30 Y30 E1.0
G4 P1000
