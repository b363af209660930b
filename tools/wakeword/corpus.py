"""Texts and voices for the wake phrase training data."""

WAKE_PHRASE = "Torvane"

# Ways of writing the phrase that change espeak-ng's and flite's prosody a little.
WAKE_TEXTS = ["Torvane", "Torvane.", "Torvane!", "Torvane?", "Torvane,"]

# Words and phrases that share sounds with the phrase but are audibly different from it.
CONFUSABLES = [
    "Torvald", "Torvalds", "Tor", "torment", "torrent", "tornado", "torpedo", "tortoise",
    "Toronto", "Torino", "tavern", "turban", "Durban", "Norway", "Corvette", "curve",
    "carving", "vane", "vein", "weather vane", "airplane", "hurricane", "cellophane",
    "Lorraine", "terrain", "domain", "cocaine", "more rain", "for vans", "torque", "torch",
    "Tory", "story", "Travis", "Trevor", "Tarzan", "Tehran", "Taiwan", "Turin", "Torah",
    "orphan", "Morgan", "Norman", "Doberman", "Torben", "Tolkien", "Toby", "Tom Vain",
    "tall vine", "tar pit", "door frame", "four planes", "core vent", "dove", "torso",
    "Tiffany", "Corbin", "Marvin", "Irvine", "Darwin", "Calvin", "Gorman", "Vernon",
    "Torvik", "Tourvel", "tarmac", "thermal", "tomorrow", "turbine", "carbine", "urban",
    "Oberon", "porcelain", "Portugal", "Thorburn", "torn", "Thor", "van", "vine",
]

# Fourth round: real words and names closer still to the phrase, said alone, in pairs or in a
# carrier sentence (near-homophones of the phrase itself are left out: they are the phrase).
NEAR_WORDS = [
    "tour", "tower", "tore", "torn", "vain", "vane", "pavane", "carnival", "caravan", "Tarzan",
    "Toronto", "turban", "torrent", "tarragon", "Taliesin", "Tavistock", "taverns", "tirade",
    "Ukraine", "Bahrain", "Germaine", "Duane", "Shane", "Blaine", "Elaine", "Jermaine",
    "mundane", "humane", "insane", "membrane", "migraine", "champagne", "campaign", "Spain",
    "Forman", "Sherman", "Herman", "Coleman", "Tasmania", "Tarmac", "tarpaulin", "tornadoes",
    "Torquay", "Tor Bay", "Dorothy", "Dorian", "Darren", "Doran", "Moran", "Corran", "Loraine",
    "tour van", "tower crane", "torn vein", "four veins", "tall vane", "Tory plan", "door pane",
    "store main", "corvid", "Corvus", "Torvald's van", "Thor's rain", "torch vane", "tor and vale",
]

CARRIERS = [
    "I said %s.", "Did you say %s?", "The word is %s.", "%s, I think.", "Not %s, the other one.",
    "Write down %s and %s.", "%s or %s?", "It sounds like %s.", "We talked about %s yesterday.",
]

SENTENCES = [
    "Open the last session and show me what changed.",
    "What is Codex doing right now?",
    "Send a message asking it to run the tests again.",
    "Interrupt the current turn, please.",
    "Switch the permission to read only.",
    "Can you list my recent sessions in the project folder?",
    "Tell me when the build is finished.",
    "Approve that command, it looks fine.",
    "No, decline it, I don't want it to delete anything.",
    "Use the faster model for the next turn.",
    "Start a new session in my home directory.",
    "Read me the history of the last few messages.",
    "The weather is lovely today, isn't it?",
    "I think we should have lunch at noon.",
    "Please remember to buy milk and bread on the way home.",
    "She walked along the river until the sun went down.",
    "The meeting has been moved to Thursday afternoon.",
    "My brother lives in a small town near the coast.",
    "Could you turn the music down a little?",
    "We drove through the mountains for hours.",
    "The cat is sleeping on the windowsill again.",
    "I have no idea where I left my keys.",
    "There is a storm coming from the west tonight.",
    "Let's go for a walk after dinner.",
    "The train to the airport leaves every twenty minutes.",
    "He plays the guitar in a band on weekends.",
    "Thank you very much for your help yesterday.",
    "The report needs to be finished by Friday.",
    "Do you want coffee or tea?",
    "This function returns the number of open files.",
    "The compiler reports an error on line forty two.",
    "Let me check the logs before we deploy.",
    "Rename the variable to something more descriptive.",
    "Push the branch and open a pull request.",
    "The unit tests pass on my machine.",
    "We need to refactor the parser before adding features.",
    "The server returned a timeout after thirty seconds.",
    "Please summarise the changes in one sentence.",
    "Add a comment that explains why we retry.",
    "Move the configuration into a separate file.",
    "How long will the migration take?",
    "I'll call you back in five minutes.",
    "The garden needs watering every morning in summer.",
    "They opened a new bakery on the corner.",
    "Our flight was delayed by two hours.",
    "The children are playing football in the park.",
    "I can't hear you, the connection is bad.",
    "It's getting dark, we should head back.",
    "The library closes at eight in the evening.",
    "She wrote a long letter to her grandmother.",
    "A tall tower stands in the middle of the old town.",
    "The torrent of rain flooded the road.",
    "Travel vans were parked along the terrain.",
    "Tornado warnings were issued for the whole county.",
    "The vane on the barn turned in the wind.",
    "Linus Torvalds wrote the first version of the kernel.",
    "We took the train from Toronto to Montreal.",
    "The torpedo missed the ship by a few metres.",
    "Turn left at the tavern and keep going.",
    "The plane landed safely despite the hurricane.",
    "Send the report to Trevor and Travis.",
    "Norway is beautiful in the summer.",
    "The old tortoise crossed the garden slowly.",
    "Marvin and Calvin are driving to Irvine.",
    "Give me a short overview of the diff.",
    "Which model are we using at the moment?",
    "Set the reasoning effort to high.",
    "Stop talking and listen for a second.",
    "Okay, that sounds good, go ahead.",
    "Hmm, let me think about that for a moment.",
    "Yes. No. Maybe later.",
    "One two three four five six seven eight nine ten.",
    "The quick brown fox jumps over the lazy dog.",
    "Every morning I run around the lake.",
    "He forgot his umbrella on the bus.",
    "The museum has a new exhibition about ancient Rome.",
    "Could you spell that for me, please?",
    "The price of petrol went up again this week.",
    "I'm sorry, I didn't catch your name.",
    "Put the boxes in the garage for now.",
    "The concert starts at half past seven.",
    "Our team won the match on Saturday.",
    "The doctor said I should rest for a few days.",
    "Water boils at one hundred degrees.",
    "The keyboard stopped working after the update.",
    "Let's schedule a review for next Tuesday.",
    "The database backup runs every night at two.",
    "Please close the window, it's cold in here.",
    "She is learning to speak Japanese.",
    "The baby finally fell asleep.",
    "They sell fresh vegetables at the market.",
    "I need to charge my phone.",
    "We watched a documentary about whales.",
    "The bridge was closed for repairs.",
    "Where did you park the car?",
    "Torch the old branch and start again from main.",
    "Tell the story of the tortoise and the hare.",
    "Is the torque setting on the drill correct?",
    "Vernon works at the porcelain factory in Portugal.",
    "The turbine generates power for the whole village.",
    "Our domain name expires next month.",
    "Lorraine lives on the other side of the terrain.",
    "Morgan and Norman went to Durban for the holidays.",
]

# A word, greeting or half sentence said before the phrase, and a command said after it.
PREFIXES = [
    "hey", "okay", "hi", "hello", "so", "um", "right", "alright", "well", "now", "yes", "please",
    "excuse me", "good morning", "hey there", "okay so", "listen", "Anna", "Mike", "hi again",
    "thanks", "sorry", "I was thinking", "before we go on", "one more thing", "can you hear me",
    "and then", "wait a second", "let me ask you", "good evening",
]
# Names and words a person calls someone by, said where the phrase would be in hard negatives.
NAMES = [
    "Anna", "Mike", "Sarah", "David", "Maria", "Kevin", "Jordan", "Rowan", "Logan", "Megan",
    "Devon", "Taylor", "Trevor", "Jane", "Duane", "Morgan", "Darwin", "Corbin", "Ronan", "Torben",
    "Tom", "Karen", "Steven", "Brandon", "Lorraine", "Doreen", "Dwayne", "Jermaine", "Nathan",
    "computer", "buddy", "mate", "everyone", "guys", "team", "robot", "assistant", "partner",
]
COMMANDS = [
    "open the last session", "what is Codex doing", "run the tests again", "stop that",
    "interrupt the current turn", "show me what changed", "switch to read only", "approve it",
    "decline that command", "start a new session", "read me the last message", "are you there",
    "use the faster model", "list my sessions", "tell me when the build is done",
    "what time is it", "send the message", "go back to the previous session", "cancel",
    "summarise the diff for me", "listen to this", "how is it going", "push the branch",
    "set the effort to high", "check the logs please",
]

# espeak-ng English voices; each is also spoken with every variant. RHVoice's lyubov and
# evgeniy-eng are left out (licensed for non-commercial use only).
ESPEAK_BASES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
                "en-gb-x-gbcwmd", "en-029", "en-us-nyc"]
# Held out for evaluation: whole accents with all their variants, one whole flite voice and the
# whole festival synthesiser (none of its voices is trained on).
HELD_OUT_BASES = {"en-us-nyc", "en-gb-x-gbcwmd"}
FLITE_VOICES = ["kal", "kal16", "awb", "rms", "slt"]
HELD_OUT_FLITE = {"slt"}
FESTIVAL_VOICES = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]
# Held out whole with their synthesisers: RHVoice's English voices and SVOX Pico's.
HELD_OUT_VOICES = ["rhvoice:alan", "rhvoice:bdl", "rhvoice:clb", "rhvoice:slt", "pico:en-US", "pico:en-GB"]
# MBROLA diphone voices, spoken through espeak-ng (its `mb-NAME` voices: English text read with
# each database's own speaker, English or not). Their licences allow synthesising speech with the
# MBROLA program; the databases themselves are neither shipped nor sold with anything made here.
# Trained on, each in more rounds than one espeak-ng variant; us3 is held out.
MBROLA_VOICES = ["us1", "us2", "en1", "af1-en", "nl2-en", "fr1-en", "fr4-en", "de1-en", "de2-en",
                 "de3-en", "de4-en", "de5-en", "de6-en", "gr2-en", "hu1-en", "pl1-en", "ro1-en",
                 "sw1-en", "sw2-en"]
HELD_OUT_MBROLA = ["us3"]
