[playlist]
NumberOfEntries=1
File1=http://a.example:8000/stream
Title1=Radio
Length1=-1
Version=2
