[Playlist]
numberofentries=9
FILE2=http://a.example/2
file10=relative.mp3
File1 = http://a.example/1?x=%41&y 
[other]
File3=http://no/
