SET_PIN PIN=fan VALUE=0.5
MSG="a b" c=1
SET_GCODE_VARIABLE MACRO=m VARIABLE=v VALUE="[1, 'a']"
N10 SET_PIN PIN=fan*45
A='x "y' B="q\"r\\s\n"
A=x\ y
A=\;b
A="open
trailing\
