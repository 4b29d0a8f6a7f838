; arcs written in relative coordinates: each end is given from where the arc starts
G92 X0 Y0 Z0 E0
G90
M83
G1 Z0.3 F600
G1 X10 Y10 F6000
G1 X30 Y10 E1.0 F1800
G91
; a half circle around X30 Y20, counter-clockwise, to X30 Y30
G3 X0 Y20 I0 J10 E1.5 F1800
; a quarter of a helix around X40 Y30, clockwise, to X40 Y40, rising 1 mm
G2 X10 Y10 Z1 I10 J0 E1.0
G90
G4 P3000
