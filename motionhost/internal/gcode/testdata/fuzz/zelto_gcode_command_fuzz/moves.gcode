G1 X10 Y-2.5 F3000
N21 G1 X5*35
  g1 x10 ; fast  
G1 X10Y5
G1 Xabc
M117 12:30
G1 X1 X2

   ; only a comment
