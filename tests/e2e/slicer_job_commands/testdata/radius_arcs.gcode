; arcs written by their radius, as some slicers and CAM tools write them
G92 X0 Y0 Z0 E0
G90
M83
G1 Z0.3 F600
G1 X10 Y10 F6000
G1 X30 Y10 E1.0 F1800
; a half circle to X30 Y30, counter-clockwise: the radius is half the chord
G3 X30 Y30 R10 E1.5 F1800
; a quarter circle the short way, clockwise, around X40 Y30
G2 X40 Y40 R10 E1.0
; three quarters of a circle, the long way (a negative radius), counter-clockwise around X40 Y50
G3 X30 Y50 R-10 E1.0
G4 P3000
